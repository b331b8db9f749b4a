#pragma once

// The recordings' file format, shared by the recorders of every platform:
// 16 kHz mono 16-bit PCM in a canonical 44-byte WAV header.

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvel::app::wav {

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::uint16_t kChannels = 1;
inline constexpr std::uint16_t kBytesPerSample = 2;
inline constexpr std::size_t kBytesPerFrame = std::size_t{kChannels} * kBytesPerSample;
inline constexpr std::size_t kHeaderBytes = 44;
// A RIFF size is 32 bits; 30 seconds of this format is under 1 MB.
inline constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;

// The header of a file holding `dataBytes` of samples.
constexpr std::array<unsigned char, kHeaderBytes> header(std::uint32_t dataBytes) {
  std::array<unsigned char, kHeaderBytes> out{};
  const auto text = [&out](std::size_t at, const char* chars) {
    for (std::size_t i = 0; chars[i] != '\0'; ++i) {
      out[at + i] = static_cast<unsigned char>(chars[i]);
    }
  };
  const auto put = [&out](std::size_t at, std::uint32_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
      out[at + i] = static_cast<unsigned char>(value >> (8 * i));
    }
  };
  text(0, "RIFF");
  put(4, 36 + dataBytes, 4);
  text(8, "WAVEfmt ");
  put(16, 16, 4);  // size of the format chunk
  put(20, 1, 2);   // PCM
  put(22, kChannels, 2);
  put(24, kSampleRate, 4);
  put(28, kSampleRate * static_cast<std::uint32_t>(kBytesPerFrame), 4);
  put(32, static_cast<std::uint32_t>(kBytesPerFrame), 2);
  put(34, 8 * kBytesPerSample, 2);
  text(36, "data");
  put(40, dataBytes, 4);
  return out;
}

}  // namespace korvel::app::wav
