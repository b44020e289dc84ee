/*
 * Finds, installs and runs Apertium language pairs. Identifiers are checked and turned into lists
 * of Apertium codes, which name either a mode file in the modes folder or a row in the table of
 * Debian packages. A pair's status comes from those two lookups, with the mode file first. A
 * session repeats the mode lookup whenever it has to start a pipeline, then reuses that process
 * until it is closed or fails. Preparation runs the configured installer and trusts only a second
 * status check. Environment variables supply the settings and the reported system version.
 */
#include "TranslationHelper/TranslationService.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "HelperProtocol/Numbers.h"
#include "TranslationHelper/ApertiumPipeline.h"

// Programs must declare this POSIX variable themselves; it passes the helper's environment on to
// the installer.
extern char** environ;

namespace sonmark::translation {

namespace {

constexpr std::size_t kMaximumIdentifierLength = 32;
// This is 1,048,576 bytes; a file of exactly that size is still read.
constexpr std::uintmax_t kMaximumModeFileSize = 1 << 20;

// Several rows may share an Apertium code ("bs", "hr", "sh" and "sr" all give "hbs"), and the last
// two rows hold three-letter codes in `iso`.
struct LanguageCode {
  std::string_view iso;
  std::string_view apertium;
};

// ISO 639-1 codes of the languages of Debian's Apertium pairs, with Apertium's own codes.
constexpr std::array<LanguageCode, 39> kLanguageCodes{{
    {"af", "afr"}, {"an", "arg"}, {"be", "bel"}, {"bg", "bul"}, {"br", "bre"}, {"bs", "hbs"},
    {"ca", "cat"}, {"da", "dan"}, {"en", "eng"}, {"eo", "epo"}, {"es", "spa"}, {"eu", "eus"},
    {"fr", "fra"}, {"gl", "glg"}, {"hi", "hin"}, {"hr", "hbs"}, {"id", "ind"}, {"is", "isl"},
    {"it", "ita"}, {"mk", "mkd"}, {"ms", "zlm"}, {"nb", "nob"}, {"nl", "nld"}, {"nn", "nno"},
    {"no", "nob"}, {"oc", "oci"}, {"pl", "pol"}, {"pt", "por"}, {"ro", "ron"}, {"ru", "rus"},
    {"sc", "srd"}, {"sh", "hbs"}, {"sl", "slv"}, {"sr", "hbs"}, {"sv", "swe"}, {"uk", "ukr"},
    {"ur", "urd"}, {"nor", "nob"}, {"msa", "zlm"},
}};

// One package can fill several rows, as apertium-dan-nor does for "nob" and "nno". Without
// bothDirections only first to second is provided.
struct PackagedPair {
  std::string_view package;
  std::string_view first;
  std::string_view second;
  bool bothDirections;
};

// The pairs Debian 12 packages, by Apertium language code.
constexpr std::array<PackagedPair, 48> kPackagedPairs{{
    {"apertium-afr-nld", "afr", "nld", true},   {"apertium-arg-cat", "arg", "cat", true},
    {"apertium-bel-rus", "bel", "rus", true},   {"apertium-br-fr", "bre", "fra", false},
    {"apertium-cat-ita", "cat", "ita", true},   {"apertium-cat-srd", "cat", "srd", true},
    {"apertium-dan-nor", "dan", "nob", true},   {"apertium-dan-nor", "dan", "nno", true},
    {"apertium-en-gl", "eng", "glg", true},     {"apertium-eng-cat", "eng", "cat", true},
    {"apertium-eng-spa", "eng", "spa", true},   {"apertium-eo-ca", "cat", "epo", false},
    {"apertium-eo-en", "eng", "epo", false},    {"apertium-eo-es", "spa", "epo", false},
    {"apertium-eo-fr", "fra", "epo", false},    {"apertium-es-gl", "spa", "glg", true},
    {"apertium-es-pt", "spa", "por", true},     {"apertium-es-ro", "spa", "ron", true},
    {"apertium-eu-en", "eus", "eng", false},    {"apertium-eu-es", "eus", "spa", false},
    {"apertium-fr-es", "fra", "spa", true},     {"apertium-fra-cat", "fra", "cat", true},
    {"apertium-fra-frp", "fra", "frp", true},   {"apertium-hbs-eng", "hbs", "eng", true},
    {"apertium-hbs-mkd", "hbs", "mkd", true},   {"apertium-hbs-slv", "hbs", "slv", true},
    {"apertium-ind-zlm", "ind", "zlm", true},   {"apertium-isl-eng", "isl", "eng", false},
    {"apertium-isl-swe", "isl", "swe", true},   {"apertium-mkd-bul", "mkd", "bul", true},
    {"apertium-mkd-eng", "mkd", "eng", false},  {"apertium-nno-nob", "nno", "nob", true},
    {"apertium-oc-ca", "oci", "cat", true},     {"apertium-oc-es", "oci", "spa", true},
    {"apertium-oci-fra", "oci", "fra", true},   {"apertium-pol-szl", "pol", "szl", true},
    {"apertium-por-cat", "por", "cat", true},   {"apertium-pt-gl", "por", "glg", true},
    {"apertium-rus-ukr", "rus", "ukr", true},   {"apertium-spa-arg", "spa", "arg", true},
    {"apertium-spa-ast", "spa", "ast", false},  {"apertium-spa-cat", "spa", "cat", true},
    {"apertium-spa-ita", "spa", "ita", true},   {"apertium-srd-ita", "srd", "ita", true},
    {"apertium-swe-dan", "swe", "dan", true},   {"apertium-swe-nor", "swe", "nob", true},
    {"apertium-swe-nor", "swe", "nno", true},   {"apertium-urd-hin", "urd", "hin", true},
}};

std::string lowercase(std::string_view text) {
  std::string out(text);
  // The cast matters because std::tolower is undefined for negative char values other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True for empty text, so callers check the length as well.
bool isLetters(std::string_view text) {
  for (const char c : text) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

struct ParsedIdentifier {
  std::string language;  // lower case, 2 or 3 letters
  std::string region;    // upper case, or empty
};

// Splits the identifier at "-" and "_". "zh-Hant-TW" gives language "zh" and region "TW", and the
// four-letter script is passed over. "es-419" gives region "419". A leading separator makes the
// first subtag empty, so the identifier is refused.
std::optional<ParsedIdentifier> parseIdentifier(std::string_view identifier) {
  if (!isValidLanguageIdentifier(identifier)) return std::nullopt;
  std::vector<std::string_view> subtags;
  std::size_t start = 0;
  // `<=` lets a trailing separator yield one last empty subtag: for "en-" start becomes 3, equal
  // to the size. That subtag matches no region form and is ignored.
  while (start <= identifier.size()) {
    const std::size_t end = identifier.find_first_of("-_", start);
    const std::size_t stop = end == std::string_view::npos ? identifier.size() : end;
    subtags.push_back(identifier.substr(start, stop - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::string_view language = subtags.front();
  if (language.size() < 2 || language.size() > 3 || !isLetters(language)) return std::nullopt;
  ParsedIdentifier parsed{lowercase(language), {}};
  for (std::size_t i = 1; i < subtags.size(); ++i) {
    const std::string_view subtag = subtags[i];
    const bool isRegion = (subtag.size() == 2 && isLetters(subtag)) ||
                          (subtag.size() == 3 && std::isdigit(static_cast<unsigned char>(subtag[0])));
    if (isRegion) {
      for (const char c : subtag) parsed.region += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // The first subtag that looks like a region wins; later ones are not examined.
      break;
    }
  }
  return parsed;
}

// The language's Apertium code first, then its other spellings (older pairs use ISO 639-1).
std::vector<std::string> languageCodes(const std::string& language) {
  std::vector<std::string> codes;
  for (const auto& entry : kLanguageCodes) {
    if (entry.iso == language) codes.emplace_back(entry.apertium);
  }
  // Added even when the table has no row for the language, so codes.front() below exists and a
  // code such as "frp" stands for itself.
  codes.push_back(language);
  for (const auto& entry : kLanguageCodes) {
    // Looks for a two-letter spelling the caller did not use. "eng" gives "eng", "en"; "no" gives
    // "nob", "no", "nb". Only the first such row counts, so "sr" gives "hbs", "sr", "bs".
    if (entry.apertium == codes.front() && entry.iso.size() == 2 && entry.iso != language) {
      codes.emplace_back(entry.iso);
      break;
    }
  }
  return codes;
}

// The one spelling used by the package table: "en-GB", "en" and "eng" all become "eng". The region
// is dropped.
std::optional<std::string> canonicalCode(std::string_view identifier) {
  const auto parsed = parseIdentifier(identifier);
  if (!parsed) return std::nullopt;
  return languageCodes(parsed->language).front();
}

// Unset, empty and relative values all give nothing, so the caller sees them as not configured.
std::optional<std::filesystem::path> absolutePathFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::string readModeFile(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // Checked before reading, so an oversized file is never loaded into memory.
  if (error || size > kMaximumModeFileSize) throw TranslationError("unreadable mode file");
  std::ifstream file(path, std::ios::binary);
  if (!file) throw TranslationError("unreadable mode file");
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Runs the installer for one package; its output must not reach this program's protocol.
int runInstaller(const std::filesystem::path& installer, const std::string& package) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // With its input on /dev/null the installer cannot consume request data meant for this process.
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
  // installer whatever this process does with it.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without this flag the signal set above has no effect.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  const std::string program = installer.string();
  // The casts only satisfy the char* const[] parameter; posix_spawn does not modify the strings.
  // `program` and `package` must outlive the call because argv points into them.
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(package.c_str()),
                          nullptr};
  pid_t pid = 0;
  // posix_spawn does not search PATH, and it returns the error number instead of setting errno.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &files, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw TranslationError("cannot start the installer");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal handled by this process can interrupt the wait, which is then repeated; any other
    // error means the exit status cannot be had.
    if (errno != EINTR) throw TranslationError("lost the installer");
  }
  // Death by a signal counts as a cancelled preparation, not a failed one, so the user gets a
  // different message. An ordinary nonzero exit is left to the caller.
  if (WIFSIGNALED(status)) throw PreparationCancelled("installer interrupted");
  return WEXITSTATUS(status);
}

}  // namespace

TranslationSettings TranslationSettings::fromEnvironment() {
  TranslationSettings settings;
  // An empty variable counts as unset and keeps the default folder. Unlike the installer's path,
  // this one is taken as given, absolute or not.
  if (const char* modes = std::getenv("SONMARK_APERTIUM_MODES"); modes != nullptr && *modes != '\0') {
    settings.modesDirectory = modes;
  }
  settings.installer = absolutePathFromEnvironment("SONMARK_APERTIUM_INSTALLER");
  return settings;
}

// The explicit ranges do not depend on the locale. They leave out "." and "/", which keeps a mode
// name built from the identifier a single file name.
bool isValidLanguageIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > kMaximumIdentifierLength) return false;
  for (const char c : identifier) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::vector<std::string> apertiumSourceCodes(std::string_view identifier) {
  const auto parsed = parseIdentifier(identifier);
  if (!parsed) return {};
  return languageCodes(parsed->language);
}

std::vector<std::string> apertiumTargetCodes(std::string_view identifier) {
  const auto parsed = parseIdentifier(identifier);
  if (!parsed) return {};
  const auto codes = languageCodes(parsed->language);
  std::vector<std::string> result;
  if (!parsed->region.empty()) {
    // Every regional form comes before the plain ones, so a regional mode is preferred: "pt-BR"
    // gives "por_BR", "pt_BR", "por", "pt".
    for (const auto& code : codes) result.push_back(code + "_" + parsed->region);
  }
  result.insert(result.end(), codes.begin(), codes.end());
  return result;
}

// "en" to "es" becomes "eng" to "spa" and gives apertium-eng-spa. "es" to "eu" gives nothing,
// because the row for "eus" and "spa" works in one direction only. Regions play no part.
std::optional<std::string> debianPackageForPair(std::string_view source, std::string_view target) {
  const auto from = canonicalCode(source);
  const auto to = canonicalCode(target);
  if (!from || !to) return std::nullopt;
  for (const auto& pair : kPackagedPairs) {
    if ((pair.first == *from && pair.second == *to) ||
        (pair.bothDirections && pair.first == *to && pair.second == *from)) {
      return std::string(pair.package);
    }
  }
  return std::nullopt;
}

LanguageAvailability::LanguageAvailability(TranslationSettings settings) : settings_(std::move(settings)) {}

// Tries source codes in the outer loop and target codes in the inner one, and the first existing
// file wins. "en" to "es" looks for eng-spa.mode, eng-es.mode, en-spa.mode and en-es.mode in that
// order.
std::optional<std::filesystem::path> LanguageAvailability::installedMode(std::string_view source,
                                                                         std::string_view target) const {
  // Only validated identifiers are turned into codes, so a mode name never leaves the folder.
  for (const auto& from : apertiumSourceCodes(source)) {
    for (const auto& to : apertiumTargetCodes(target)) {
      const auto path = settings_.modesDirectory / (from + "-" + to + ".mode");
      std::error_code error;
      // The error_code overload does not throw on a file system error; a path that cannot be
      // examined counts as absent.
      if (std::filesystem::is_regular_file(path, error)) return path;
    }
  }
  return std::nullopt;
}

LanguageStatus LanguageAvailability::status(std::string_view source, std::string_view target) const {
  if (!isValidLanguageIdentifier(source) || !isValidLanguageIdentifier(target)) {
    return LanguageStatus::unsupported;
  }
  // The mode file is looked for before the package table, so a pair installed from elsewhere works
  // even without a row in the table.
  if (installedMode(source, target)) return LanguageStatus::installed;
  if (debianPackageForPair(source, target)) return LanguageStatus::supported;
  return LanguageStatus::unsupported;
}

TranslationSession::TranslationSession(std::string installedSource, std::string target,
                                       TranslationSettings settings)
    : source_(std::move(installedSource)), target_(std::move(target)), settings_(std::move(settings)) {}

// Defined here, where ApertiumProcess must be complete for unique_ptr to delete it; the header
// only declares it.
TranslationSession::~TranslationSession() = default;

// Does nothing when no process is held. The session stays usable, since translate() starts a new
// process when it finds none.
void TranslationSession::close() { process_.reset(); }

std::string TranslationSession::translate(const std::string& text) {
  if (!process_ || !process_->isUsable()) {
    process_.reset();
    // Looked up at each start rather than kept, so a mode installed after the session was made is
    // found.
    const auto mode = LanguageAvailability(settings_).installedMode(source_, target_);
    if (!mode) throw TranslationError("the pair is not installed");
    try {
      process_ = std::make_unique<ApertiumProcess>(parseModePipeline(readModeFile(*mode), true));
    } catch (const ApertiumError& error) {
      // ApertiumError is turned into TranslationError here and below, so callers need to know only
      // the service's own error type. A TranslationError from readModeFile() passes through
      // unchanged.
      throw TranslationError(error.what());
    }
  }
  try {
    return reformatText(process_->exchange(deformatText(text)));
  } catch (const ApertiumError& error) {
    // After a failed exchange the process is dropped, so leftover output cannot be taken for the
    // next answer. This call still fails; only the next one starts afresh.
    process_.reset();
    throw TranslationError(error.what());
  }
}

void TranslationSession::prepareTranslation() {
  const LanguageAvailability availability(settings_);
  const LanguageStatus status = availability.status(source_, target_);
  // An installed pair needs no installer, so preparing it again succeeds at once.
  if (status == LanguageStatus::installed) return;
  if (status == LanguageStatus::unsupported) throw TranslationError("the pair is not supported");
  const auto package = debianPackageForPair(source_, target_);
  // A supported status already implies a package, so in practice this catches a missing installer,
  // and the message names the package to install.
  if (!settings_.installer || !package) {
    throw TranslationError("installing " + package.value_or("the pair") + " needs the system's package manager");
  }
  if (runInstaller(*settings_.installer, *package) != 0) throw TranslationError("the installer failed");
  // An exit status of 0 is not enough: the mode file must now be found. The availability object
  // keeps no results, so this looks at the folder again.
  if (availability.status(source_, target_) != LanguageStatus::installed) {
    throw TranslationError("the installer did not install the pair");
  }
}

SystemVersion SystemVersion::current() {
  constexpr SystemVersion newest{26, 0};
  const char* value = std::getenv("SONMARK_TRANSLATION_SYSTEM_VERSION");
  if (value == nullptr || *value == '\0') return newest;
  // "major" or "major.minor", each 0 to 1000; anything else is ignored.
  const std::string_view text(value);
  // Without a dot, npos makes the substr below take the whole text and the minor part becomes 0:
  // "15" gives 15.0, "15.2" gives 15 and 2.
  const std::size_t dot = text.find('.');
  const auto major = helper::parseInteger(text.substr(0, dot));
  const auto minor = dot == std::string_view::npos ? std::optional<std::int64_t>(0)
                                                   : helper::parseInteger(text.substr(dot + 1));
  const auto inRange = [](const std::optional<std::int64_t>& part) { return part && *part >= 0 && *part <= 1000; };
  // One bad part discards the whole value: "1001" or "15.1001" reports 26.0. The range also makes
  // the casts to int lossless.
  if (!inRange(major) || !inRange(minor)) return newest;
  return SystemVersion{static_cast<int>(*major), static_cast<int>(*minor)};
}

}  // namespace sonmark::translation
