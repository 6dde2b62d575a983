/*
 * Turns commands into wire lines and received lines back into text. Encoding takes a snapshot of
 * the modes, draws an IV, obtains the key, adds a random pad, enciphers, puts the IV in front and
 * escapes the whole; decoding runs the same steps backwards. Without AES both directions only
 * rotate letters. The first IV seen in either direction fixes the key until forgetKey, so the
 * order of the first calls on a connection matters. stateLock_ is taken separately for each step,
 * not held across a whole command.
 */
#include "engine/protocol/CommandEncryptor.h"

#include <algorithm>
#include <array>

#include "engine/protocol/LetterRotation.h"
#include "platform/Logger.h"
#include "tachymark/BuildSettings.h"

namespace Quarn {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// The build checks that the setting holds exactly 64 hex digits.
const std::array<uint8_t, CommandEncryptor::kKeySize>& keyMask() {
  // Built once, on first use; the language makes the initialisation of a local static thread-safe.
  static const std::array<uint8_t, CommandEncryptor::kKeySize> mask = [] {
    std::array<uint8_t, CommandEncryptor::kKeySize> bytes{};
    const char* hex = BuildSettings::kKeyMaskHex;
    // Testing both digits of a pair stops the loop at the terminator of a shorter string; bytes
    // not reached stay zero.
    for (size_t i = 0; i < bytes.size() && hex[2 * i] && hex[2 * i + 1]; ++i) {
      bytes[i] = static_cast<uint8_t>(hexDigit(hex[2 * i]) << 4 | hexDigit(hex[2 * i + 1]));
    }
    return bytes;
  }();
  return mask;
}

bool needsEscape(uint8_t b) {
  return b == 0x00 || b == 0x0A || b == 0x0D || b == 0x16 || b == CommandEncryptor::kMarker;
}

}  // namespace

CommandEncryptor::CommandEncryptor(std::shared_ptr<IEncryptor> encryptor,
                                   std::shared_ptr<IThreadFactory> threads, uint32_t seed)
    : pool_(kPoolSize, seed, threads),
      stateLock_(threads ? threads->createLock() : nullptr),
      encryptor_(std::move(encryptor)),
      padRandom_(seed) {}

CommandEncryptor::CommandEncryptor(std::shared_ptr<IEncryptor> encryptor,
                                   std::shared_ptr<IThreadFactory> threads, uint32_t seed,
                                   std::vector<uint8_t> keyMask)
    : CommandEncryptor(std::move(encryptor), std::move(threads), seed) {
  // Any other size leaves keyMask_ empty, which getKey takes as the sign to use the build's mask.
  if (keyMask.size() == kKeySize) keyMask_ = std::move(keyMask);
}

void CommandEncryptor::configure(bool aesEnabled, uint8_t rotationShift) {
  ScopedLock guard(stateLock_);
  aesEnabled_ = aesEnabled;
  rotationShift_ = rotationShift;
}

bool CommandEncryptor::isAesEnabled() const {
  ScopedLock guard(stateLock_);
  return aesEnabled_;
}

void CommandEncryptor::setAesEnabled(bool enabled) {
  ScopedLock guard(stateLock_);
  aesEnabled_ = enabled;
}

uint8_t CommandEncryptor::getRotationShift() const {
  ScopedLock guard(stateLock_);
  return rotationShift_;
}

void CommandEncryptor::setRotationShift(uint8_t shift) {
  ScopedLock guard(stateLock_);
  rotationShift_ = shift;
}

void CommandEncryptor::setEncryptor(std::shared_ptr<IEncryptor> encryptor) {
  ScopedLock guard(stateLock_);
  encryptor_ = std::move(encryptor);
}

std::shared_ptr<IEncryptor> CommandEncryptor::getEncryptor() const {
  ScopedLock guard(stateLock_);
  return encryptor_;
}

// Reads all modes under one lock, so a setter running meanwhile cannot change them halfway through
// a command. The shared pointer keeps the encryptor alive for the call, and `aes` is true only
// with an encryptor present, so callers use it unchecked.
CommandEncryptor::Modes CommandEncryptor::modes() const {
  ScopedLock guard(stateLock_);
  return {aesEnabled_ && encryptor_ != nullptr, rotationShift_, encryptor_};
}

std::vector<uint8_t> CommandEncryptor::randomIv() { return pool_.takeCopy(kIvSize); }

std::vector<uint8_t> CommandEncryptor::getKey(const std::vector<uint8_t>& iv) {
  ScopedLock guard(stateLock_);
  if (key_.empty()) {
    // Deriving from an empty IV would fix an all-zero key for the codec's lifetime.
    if (iv.empty()) return {};
    const uint8_t* mask = keyMask_.empty() ? keyMask().data() : keyMask_.data();
    key_.resize(kKeySize);
    // A 16-byte IV is used twice over the 32 key bytes: key byte 20 is iv[4] ^ mask[20].
    for (size_t i = 0; i < kKeySize; ++i) key_[i] = iv[i % iv.size()] ^ mask[i];
  }
  return key_;
}

void CommandEncryptor::forgetKey() {
  ScopedLock guard(stateLock_);
  key_.clear();
}

int CommandEncryptor::drawPadLength() {
  // A draw changes the generator's state, so it needs the lock too.
  ScopedLock guard(stateLock_);
  return std::uniform_int_distribution<int>(0, kMaxPad)(padRandom_);
}

std::vector<uint8_t> CommandEncryptor::encode(const uint8_t* command, size_t length, bool framed) {
  const Modes m = modes();
  if (!m.aes) {
    std::vector<uint8_t> out(command, command + length);
    // The line feed is no letter and passes through unchanged; `framed` has no effect on this
    // path.
    rotateLetterBuffer(out.data(), out.size(), m.shift);
    return out;
  }

  const std::vector<uint8_t> iv = randomIv();
  const std::vector<uint8_t> key = getKey(iv);
  // escape supplies the line's terminator; a line feed kept here would be enciphered as part of
  // the command.
  if (length > 0 && command[length - 1] == '\n') --length;

  std::vector<uint8_t> plain(command, command + length);
  const int pad = drawPadLength();
  if (pad > 0) {
    // With no pad drawn or no bytes from the pool, the marker is left out as well, and decode then
    // keeps the whole text.
    if (const uint8_t* padBytes = pool_.take(static_cast<size_t>(pad))) {
      plain.push_back(kMarker);
      plain.insert(plain.end(), padBytes, padBytes + pad);
    }
  }

  size_t cipherLength = plain.size();
  const std::vector<uint8_t> cipher = m.encryptor->encrypt(plain.data(), cipherLength, iv, key);
  // Counter mode keeps the size, so any difference means failure; AESEncryptor reports a wrong key
  // or IV size by setting the length to 0.
  if (cipherLength != plain.size() || cipher.size() != plain.size()) {
    writeLog(LogError, __LINE__, "Command encryption failed");
    return {};
  }

  std::vector<uint8_t> line;
  // A 5-byte command with 3 pad bytes gives 9 cipher bytes and a 25-byte line before escaping.
  line.reserve(iv.size() + cipher.size());
  line.insert(line.end(), iv.begin(), iv.end());
  line.insert(line.end(), cipher.begin(), cipher.end());
  return framed ? escape(line.data(), line.size()) : line;
}

std::vector<uint8_t> CommandEncryptor::encode(const std::string& command, bool framed) {
  return encode(reinterpret_cast<const uint8_t*>(command.data()), command.size(), framed);
}

std::string CommandEncryptor::decode(const uint8_t* data, size_t length, bool unescapeFirst) {
  if (length == 0) return {};
  const Modes m = modes();
  if (!m.aes) {
    std::string text(reinterpret_cast<const char*>(data), length);
    unrotateLetters(text, m.shift);
    return text;
  }

  std::vector<uint8_t> line(data, data + length);
  if (unescapeFirst) unescape(line);
  // Also protects the iterator range below, which needs a full IV.
  if (line.size() < kIvSize) return {};
  const std::vector<uint8_t> iv(line.begin(), line.begin() + kIvSize);
  const std::vector<uint8_t> key = getKey(iv);
  std::string plain =
      m.encryptor->encryptToText(line.data() + kIvSize, line.size() - kIvSize, iv, key);
  // The first marker ends the command, so a command must not contain that byte itself.
  const size_t marker = plain.find(static_cast<char>(kMarker));
  if (marker != std::string::npos) plain.resize(marker);
  return plain;
}

std::string CommandEncryptor::decode(const std::string& data, bool unescapeFirst) {
  return decode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), unescapeFirst);
}

std::vector<uint8_t> CommandEncryptor::escape(const uint8_t* data, size_t length) {
  std::vector<uint8_t> out;
  // Only a first guess at the size: a line of nothing but escaped bytes doubles, and the vector
  // then grows.
  out.reserve(length + length / 8 + 2);
  for (size_t i = 0; i < length; ++i) {
    if (needsEscape(data[i])) {
      out.push_back(kMarker);
      // The five values become 0x01, 0x0B, 0x0E, 0x17 and 0xF0, none of which needs escaping, so
      // the only raw line feed is the one appended at the end.
      out.push_back(static_cast<uint8_t>(data[i] + 1));
    } else {
      out.push_back(data[i]);
    }
  }
  out.push_back('\n');
  return out;
}

void CommandEncryptor::unescape(std::vector<uint8_t>& bytes) {
  size_t out = 0;
  const size_t n = bytes.size();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = bytes[i];
    if (b == kMarker) {
      // A lone marker at the end has no byte to restore; it is dropped.
      if (i + 1 < n) bytes[out++] = static_cast<uint8_t>(bytes[++i] - 1);
    } else if (b == '\n' && i + 1 == n) {
      break;
    } else {
      bytes[out++] = b;
    }
  }
  bytes.resize(out);
}

}  // namespace Quarn
