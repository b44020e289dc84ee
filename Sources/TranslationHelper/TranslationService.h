#pragma once

// The on-device translation service of this system: Apertium with its installed language
// pairs. It answers what the helper asks of a translation service: a pair's status, a
// session that translates with an installed pair, and the preparation of a pair.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sonmark::translation {

class ApertiumProcess;

enum class LanguageStatus { installed, supported, unsupported };

struct TranslationSettings {
  // Where Apertium's modes live: one "<source>-<target>.mode" file per installed direction.
  std::filesystem::path modesDirectory = "/usr/share/apertium/modes";
  // A program that installs a Debian package named by its one argument, tried when a pair is
  // prepared. Only an absolute path is used.
  std::optional<std::filesystem::path> installer;

  // SONMARK_APERTIUM_MODES and SONMARK_APERTIUM_INSTALLER override the defaults.
  static TranslationSettings fromEnvironment();
};

// Letters, digits, "-" and "_", at most 32 characters. Nothing else reaches a path or command.
bool isValidLanguageIdentifier(std::string_view identifier);

// Apertium's codes for a language identifier, most specific first: "en-US" as a source gives
// "eng", "en"; as a target "eng_US", "en_US", "eng", "en". Empty for an invalid identifier.
std::vector<std::string> apertiumSourceCodes(std::string_view identifier);
std::vector<std::string> apertiumTargetCodes(std::string_view identifier);

// The Debian package that provides the direction, if Debian packages one.
std::optional<std::string> debianPackageForPair(std::string_view source, std::string_view target);

class LanguageAvailability {
 public:
  explicit LanguageAvailability(TranslationSettings settings = TranslationSettings::fromEnvironment());

  LanguageStatus status(std::string_view source, std::string_view target) const;
  // The mode that translates the direction, or nothing when it is not installed.
  std::optional<std::filesystem::path> installedMode(std::string_view source,
                                                     std::string_view target) const;

 private:
  TranslationSettings settings_;
};

class TranslationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The preparation was stopped before it ended (the installer was interrupted).
class PreparationCancelled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Translates with one pair. The pair's pipeline is started on first use and kept running in
// null-flush mode; a pipeline that failed is started afresh by the next translation.
class TranslationSession {
 public:
  TranslationSession(std::string installedSource, std::string target,
                     TranslationSettings settings = TranslationSettings::fromEnvironment());
  ~TranslationSession();
  TranslationSession(const TranslationSession&) = delete;
  TranslationSession& operator=(const TranslationSession&) = delete;

  // Throws TranslationError.
  std::string translate(const std::string& text);
  // Returns once the pair is installed. Nothing can be downloaded without administrator
  // rights, so only the configured installer is tried. Throws TranslationError or
  // PreparationCancelled.
  void prepareTranslation();
  // Ends the pair's pipeline, if one runs.
  void close();

 private:
  std::string source_;
  std::string target_;
  TranslationSettings settings_;
  std::unique_ptr<ApertiumProcess> process_;
};

// The operating-system level the translation features depend on. This system offers all of
// them, so the newest level is reported; SONMARK_TRANSLATION_SYSTEM_VERSION ("14", "15.0", …)
// pretends an older one.
struct SystemVersion {
  int major = 0;
  int minor = 0;

  static SystemVersion current();
  bool isAtLeast(int otherMajor, int otherMinor = 0) const {
    return major != otherMajor ? major > otherMajor : minor >= otherMinor;
  }
};

}  // namespace sonmark::translation
