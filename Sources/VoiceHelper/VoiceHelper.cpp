/*
 * Turns request lines into JSON reply lines that list voices or carry speech as a base64 WAV. The
 * handler parses the line, picks a ranked voice and calls synthesize, which starts the engine and
 * waits while a callback feeds audio blocks to a shared Samples object. Samples mixes them down to
 * 16-bit mono and encodes them straight into the reply text. After the end block, wav() fills in
 * the header and hands the buffer back, and the handler closes the JSON around it. The callback
 * may run on another thread, so Samples and the progress counters are each guarded by a mutex.
 */
#include "VoiceHelper/VoiceHelper.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "HelperProtocol/Numbers.h"
#include "HelperProtocol/ReplyWriter.h"

namespace sonmark::voicehelper {

namespace {

std::string lowercased(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The first non-empty subtag of a language code split at "-".
std::optional<std::string> firstSubtag(const std::string& code) {
  // Empty subtags are skipped, so "-en-us" gives "en"; a code made only of hyphens gives nothing.
  std::size_t start = 0;
  while (start < code.size()) {
    const std::size_t end = std::min(code.find('-', start), code.size());
    if (end > start) return code.substr(start, end - start);
    start = end + 1;
  }
  return std::nullopt;
}

std::string noVoiceMessage(const std::string& language) {
  return "No system voice is installed for " + language +
         ". Add one in System Settings > Accessibility > Read & Speak (Spoken Content on older "
         "macOS) > System Voice > Manage Voices.";
}

// A missing key and a value of another type both read as empty, so callers need only one check.
std::string stringValue(const Json& request, const char* key) {
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Returns the position after the last byte written, which lets the header fields be chained.
unsigned char* putLittleEndian(unsigned char* at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) *at++ = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
  return at;
}

unsigned char* putText(unsigned char* at, std::string_view text) {
  for (const char c : text) *at++ = static_cast<unsigned char>(c);
  return at;
}

// RIFF preamble 12 bytes, format chunk 24, data chunk header 8.
constexpr std::size_t kWavHeaderBytes = 44;
// The RIFF size fields are 32 bits wide; audio beyond them is dropped so the header stays true.
constexpr std::size_t kMaxPCMBytes = (std::numeric_limits<std::uint32_t>::max() - 36) & ~std::size_t{1};

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Clips to the 16-bit range and truncates toward zero: 0.5 gives 16383 and anything at or below -1
// gives -32767. NaN needs its own case because converting it to an integer is undefined.
std::int16_t floatSample(float mean) {
  if (std::isnan(mean)) return 0;
  if (mean >= 1.0f) return 32767;
  return static_cast<std::int16_t>(std::max(mean, -1.0f) * 32767.0f);
}

bool isWhitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence at `pos`; malformed input yields U+FFFD, never whitespace.
char32_t decodeAt(std::string_view text, std::size_t pos, std::size_t* length) {
  // `pos` must lie inside the text. The lead byte sets the sequence length and the first payload
  // bits, and each continuation byte adds six more: E3 80 80 becomes 0x3000. Malformed input
  // reports length 1, so a caller never steps past the end.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t count = 1;
  char32_t c = lead;
  if (lead >= 0xF0) {
    count = 4;
    c = lead & 0x07;
  } else if (lead >= 0xE0) {
    count = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xC0) {
    count = 2;
    c = lead & 0x1F;
  } else if (lead >= 0x80) {
    *length = 1;
    return 0xFFFD;
  }
  if (pos + count > text.size()) {
    *length = 1;
    return 0xFFFD;
  }
  for (std::size_t i = 1; i < count; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) {
      *length = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(pos + i) & 0x3F);
  }
  *length = count;
  return c;
}

}  // namespace

SystemVoiceError failure(const std::string& message) { return SystemVoiceError(message); }

const char* qualityWord(VoiceQuality quality) {
  switch (quality) {
    case VoiceQuality::premium:
      return "premium";
    case VoiceQuality::enhanced:
      return "enhanced";
    case VoiceQuality::standard:
      break;
  }
  return "default";
}

// Quality sets the base and the deductions order voices within and across it: a standard novelty
// voice gets 20, an enhanced one 120, still above a plain standard voice at 100. The personal
// voice deduction outweighs every base, so even a premium one ends at -700.
int rank(const Voice& voice) {
  int score = 100;
  if (voice.quality == VoiceQuality::premium) score = 300;
  if (voice.quality == VoiceQuality::enhanced) score = 200;
  if (voice.identifier.find("eloquence") != std::string::npos ||
      voice.identifier.find("speech.synthesis.voice") != std::string::npos) {
    score -= 50;
  }
  if (voice.traits & kNoveltyVoiceTrait) score -= 80;
  if (voice.traits & kPersonalVoiceTrait) score -= 1000;
  return score;
}

std::vector<Voice> voices(const SpeechSynthesizer& synthesizer, const std::string& language) {
  // "en_US" is looked up as "en-us", with "en" as the base for the second pass.
  std::string wanted = language;
  std::replace(wanted.begin(), wanted.end(), '_', '-');
  wanted = lowercased(std::move(wanted));
  const std::string base = firstSubtag(wanted).value_or(wanted);

  const std::vector<Voice> installed = synthesizer.speechVoices();
  std::vector<Voice> list;
  for (const auto& voice : installed) {
    if (lowercased(voice.language) == wanted) list.push_back(voice);
  }
  // Other regions of the same language count only when no voice matches the full code. A voice
  // without a usable language code yields no subtag and so never matches here.
  if (list.empty()) {
    for (const auto& voice : installed) {
      if (firstSubtag(lowercased(voice.language)) == base) list.push_back(voice);
    }
  }
  if (list.empty()) return list;

  // Asks with the code of a voice that was actually found, which may differ from the requested one
  // after the fallback to the base language.
  std::optional<std::string> defaultID;
  if (auto fallback = synthesizer.defaultVoice(list.front().language)) {
    defaultID = std::move(fallback->identifier);
  }
  std::vector<std::pair<int, Voice>> ranked;
  ranked.reserve(list.size());
  // The rank is computed before the voice is moved from: std::move is only a cast, and the move
  // itself happens inside emplace_back, after both arguments are evaluated.
  for (auto& voice : list) ranked.emplace_back(rank(voice), std::move(voice));
  // Higher rank first, then the engine's default among equals. The sort has to be stable so that
  // the remaining ties keep the engine's order.
  std::stable_sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return defaultID && a.second.identifier == *defaultID && b.second.identifier != *defaultID;
  });
  list.clear();
  for (auto& entry : ranked) list.push_back(std::move(entry.second));
  return list;
}

Json describe(const Voice& voice) {
  return Json{{"id", voice.identifier},
              {"name", voice.name},
              {"language", voice.language},
              {"quality", qualityWord(voice.quality)}};
}

void Base64Encoder::encodeGroups(const unsigned char* bytes, std::size_t count, char* out) {
  for (std::size_t i = 0; i + 3 <= count; i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *out++ = kBase64Alphabet[(v >> 18) & 63];
    *out++ = kBase64Alphabet[(v >> 12) & 63];
    *out++ = kBase64Alphabet[(v >> 6) & 63];
    *out++ = kBase64Alphabet[v & 63];
  }
}

// Between calls at most two bytes are pending. With one pending, six new bytes complete that group
// with two, encode three directly and leave one pending.
void Base64Encoder::append(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t count = text.size();
  while (pendingCount_ > 0 && pendingCount_ < 3 && count > 0) {
    pending_[pendingCount_++] = *bytes++;
    --count;
  }
  if (pendingCount_ == 3) {
    encodeGroups(pending_, 3, out_.extend(4));
    pendingCount_ = 0;
  }
  // If the pending group is still short, the input is used up, so this is 0 and the rest does
  // nothing.
  const std::size_t whole = count / 3 * 3;
  if (whole > 0) encodeGroups(bytes, whole, out_.extend(whole / 3 * 4));
  for (std::size_t i = whole; i < count; ++i) pending_[pendingCount_++] = bytes[i];
}

// One leftover byte gives two characters and "==", two give three and "=": the single byte 0x4D
// becomes "TQ==". With nothing pending no padding is written.
void Base64Encoder::finish() {
  if (pendingCount_ == 0) return;
  const std::uint32_t v = (std::uint32_t{pending_[0]} << 16) | (pendingCount_ == 2 ? std::uint32_t{pending_[1]} << 8 : 0);
  char* out = out_.extend(4);
  out[0] = kBase64Alphabet[(v >> 18) & 63];
  out[1] = kBase64Alphabet[(v >> 12) & 63];
  out[2] = pendingCount_ == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
  pendingCount_ = 0;
}

// The encoder refers to the member `text`, so the starting text must be moved there first. The 44
// placeholder bytes yield 56 characters and leave two bytes pending, which the first sample byte
// completes to a group, 60 characters in all.
Samples::Samples(ReplyBuffer start) : text(std::move(start)) {
  headerStart = text.size();
  // Room for the header: its base64 is rewritten once the sizes are known.
  encoder.append(std::string(kWavHeaderBytes, '\0'));
}

bool Samples::append(const PCMBuffer& buffer) {
  std::lock_guard guard(lock);
  if (done) return false;
  const std::uint32_t n = buffer.frameLength;
  if (n == 0) {
    done = true;
    return true;
  }
  rate = buffer.sampleRate;
  const std::uint32_t ch = buffer.channelCount;
  // Samples that still fit under the size limit, at two bytes each; the rest of the block is
  // dropped.
  const std::size_t kept = std::min<std::size_t>(n, (kMaxPCMBytes - pcmBytes) / 2);

  // Starts as silence, so a block that offers none of the three formats for all its channels still
  // keeps its duration. Otherwise the channels are averaged into one, preferring float, then
  // 16-bit, then 32-bit data.
  std::vector<std::int16_t> out(kept, 0);
  if (ch > 0 && buffer.floatChannelData.size() >= ch) {
    for (std::size_t i = 0; i < kept; ++i) {
      float sum = 0;
      for (std::uint32_t c = 0; c < ch; ++c) sum += buffer.floatChannelData[c][i];
      out[i] = floatSample(sum / static_cast<float>(ch));
    }
  } else if (ch > 0 && buffer.int16ChannelData.size() >= ch) {
    for (std::size_t i = 0; i < kept; ++i) {
      std::int64_t sum = 0;
      for (std::uint32_t c = 0; c < ch; ++c) sum += buffer.int16ChannelData[c][i];
      out[i] = static_cast<std::int16_t>(sum / static_cast<std::int64_t>(ch));
    }
  } else if (ch > 0 && buffer.int32ChannelData.size() >= ch) {
    for (std::size_t i = 0; i < kept; ++i) {
      std::int64_t sum = 0;
      // Keeps the upper 16 bits, which brings the sample to the 16-bit scale before averaging.
      for (std::uint32_t c = 0; c < ch; ++c) sum += buffer.int32ChannelData[c][i] >> 16;
      out[i] = static_cast<std::int16_t>(sum / static_cast<std::int64_t>(ch));
    }
  }
  // Beyond this point the code takes the address of the first byte, which an empty vector does not
  // have.
  if (kept == 0) return false;
  std::vector<unsigned char> bytes(2 * kept);
  for (std::size_t i = 0; i < kept; ++i) putLittleEndian(&bytes[2 * i], static_cast<std::uint16_t>(out[i]), 2);
  // Kept aside because this byte shares a base64 group with the end of the header, which is
  // rewritten in wav().
  if (pcmBytes == 0) firstPCMByte = bytes[0];
  pcmBytes += bytes.size();
  encoder.append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return false;
}

std::optional<ReplyBuffer> Samples::wav() {
  std::lock_guard guard(lock);
  // The negated comparison also turns away a NaN rate.
  if (taken || pcmBytes == 0 || !(rate > 0)) return std::nullopt;
  taken = true;
  // Set even if no end block came, so a late block cannot write into the text after it is handed
  // over.
  done = true;
  encoder.finish();
  // Keeps the byte-rate field within 32 bits.
  const auto sampleRate = static_cast<std::uint32_t>(std::min(rate, 2147483647.0));
  const auto dataSize = static_cast<std::uint32_t>(pcmBytes);
  // The header and the first sample byte make the first 15 groups of three.
  unsigned char head[kWavHeaderBytes + 1];
  unsigned char* at = putText(head, "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
  at = putLittleEndian(at, 36 + dataSize, 4);
  at = putText(at, "WAVEfmt ");
  at = putLittleEndian(at, 16, 4);
  at = putLittleEndian(at, 1, 2);
  at = putLittleEndian(at, 1, 2);
  at = putLittleEndian(at, sampleRate, 4);
  // Bytes per second for mono 16-bit audio: a rate of 22050 gives 44100.
  at = putLittleEndian(at, 2 * sampleRate, 4);
  at = putLittleEndian(at, 2, 2);
  at = putLittleEndian(at, 16, 2);
  at = putText(at, "data");
  at = putLittleEndian(at, dataSize, 4);
  *at = firstPCMByte;
  // 45 bytes make exactly 60 characters without padding, so they overwrite the placeholder and
  // leave the sample data behind it untouched. The address is taken only now because growth may
  // have moved the text.
  Base64Encoder::encodeGroups(head, sizeof head, text.data() + headerStart);
  return std::move(text);
}

ReplyBuffer synthesize(SpeechSynthesizer& synthesizer, const std::string& text, const Voice& voice,
                       std::chrono::milliseconds idleLimit, ReplyBuffer start) {
  struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t blocks = 0;
    bool resumed = false;
  };
  // Shared with the callback: an engine that was given up on may still deliver blocks.
  auto samples = std::make_shared<Samples>(std::move(start));
  auto progress = std::make_shared<Progress>();
  // The callback owns both objects through its captures, so they outlive this function if it
  // throws. Samples is updated before the counter, so a waiter that sees the end also finds all
  // the audio in place.
  synthesizer.write(text, voice, [samples, progress](const PCMBuffer& buffer) {
    const bool end = samples->append(buffer);
    {
      std::lock_guard guard(progress->mutex);
      ++progress->blocks;
      if (end) progress->resumed = true;
    }
    progress->changed.notify_all();
  });

  // An engine that stops delivering blocks must not hold the request for ever; one that is
  // still producing audio, however long the text, may go on.
  {
    std::unique_lock guard(progress->mutex);
    while (!progress->resumed) {
      // Comparing with a count read under the lock tells a new block from a spurious wakeup. Each
      // block starts a fresh idle limit, so the limit bounds the gap between blocks and not the
      // total time.
      const std::uint64_t seen = progress->blocks;
      if (!progress->changed.wait_for(guard, idleLimit, [&] {
            return progress->resumed || progress->blocks != seen;
          })) {
        // Released first so that a callback in progress can still take this mutex while the engine
        // is being stopped.
        guard.unlock();
        synthesizer.stopSpeaking();
        throw failure("The system voice stopped responding.");
      }
    }
  }
  auto wav = samples->wav();
  if (!wav) throw failure("The system voice produced no audio.");
  return std::move(*wav);
}

ReplyBuffer RequestHandler::handle(std::string_view line) {
  // Parsing without exceptions: bad JSON comes back as a discarded value and is answered below
  // like any other line that is not an object.
  const Json request = Json::parse(line.begin(), line.end(), nullptr, false);
  if (request.is_discarded() || !request.is_object()) return ReplyBuffer(serializeReply(invalidReply()));
  std::int64_t id = 0;
  // An absent or non-integral id is answered as 0.
  if (const auto it = request.find("id"); it != request.end()) id = helper::integralValue(*it).value_or(0);
  const std::string language = stringValue(request, "language");

  // Only a literal true asks for the list, and it then wins over any text in the request. Without
  // a language all voices are listed in the engine's order, unranked.
  if (const auto it = request.find("voices"); it != request.end() && it->is_boolean() && it->get<bool>()) {
    const std::vector<Voice> list =
        language.empty() ? synthesizer_.speechVoices() : voices(synthesizer_, language);
    Json records = Json::array();
    for (const auto& voice : list) records.push_back(describe(voice));
    return ReplyBuffer(serializeReply(Json{{"type", "voices"}, {"id", id}, {"voices", std::move(records)}}));
  }

  try {
    const std::string text = trimWhitespace(stringValue(request, "text"));
    if (text.empty()) throw failure("Nothing to read aloud.");
    const std::vector<Voice> candidates = voices(synthesizer_, language);
    if (candidates.empty()) throw failure(noVoiceMessage(language));
    const std::string requested = stringValue(request, "voice");
    // The search covers only voices of the requested language, so an unknown identifier, or one
    // from another language, falls back to the best-ranked candidate.
    const auto chosen = std::find_if(candidates.begin(), candidates.end(),
                                     [&](const Voice& v) { return v.identifier == requested; });
    const Voice& voice = chosen != candidates.end() ? *chosen : candidates.front();
    // The audio goes straight into the reply line: a long text makes a reply of gigabytes,
    // which must not be held twice.
    std::string head = serializeReply(Json{{"type", "result"}, {"id", id}, {"audio", ""}});
    head.resize(head.size() - 3);  // reopens the audio string: drops "\"}\n"
    ReplyBuffer reply = synthesize(synthesizer_, text, voice, idleLimit_, ReplyBuffer(head));
    // The tail is serialized as an object of its own, then its opening brace becomes a comma, so
    // the pieces join as `"audio":"...","voice":...}` and a line feed. This depends on compact
    // output and on "audio" being the last key of the head. Base64 needs no JSON escaping, so the
    // audio can stand between them as it is.
    std::string tail = serializeReply(Json{{"voice", voice.name}, {"quality", qualityWord(voice.quality)}});
    tail.front() = ',';
    reply.append("\"");
    reply.append(tail);
    return reply;
  } catch (const std::exception& error) {
    // Whatever part of the reply was built is discarded, so the line holds either a full result or
    // an error.
    return ReplyBuffer(serializeReply(Json{{"type", "error"}, {"id", id}, {"error", error.what()}}));
  }
}

Json readyReply() { return Json{{"type", "ready"}, {"engine", "AVSpeechSynthesizer"}}; }

// Carries no id, since none could be read from the line.
Json invalidReply() { return Json{{"type", "error"}, {"error", "Invalid request"}}; }

std::string serializeReply(const Json& reply) { return helper::compactJson(reply) + "\n"; }

std::string trimWhitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 1;
    if (!isWhitespace(decodeAt(text, begin, &length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  // Walks back over at most three continuation bytes to a lead byte and accepts the character only
  // if it ends exactly at `end`. For 61 E3 80 80 it steps back to E3, decodes 0x3000 and cuts to
  // one byte. A broken sequence stops the trimming and is kept.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t length = 1;
    const char32_t c = decodeAt(text, start, &length);
    if (start + length != end || !isWhitespace(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace sonmark::voicehelper
