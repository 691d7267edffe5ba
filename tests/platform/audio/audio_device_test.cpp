#include "platform/audio/audio_device.h"
#include "platform/audio/pcm_buffer_source.h"
#include "platform/audio/sine_waveform.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Every test here plays on ALSA's null device, configured by the file next to
// this one, so nothing is heard and no sound server is needed.
class AudioDeviceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("ALSA_CONFIG_PATH", SKYVANE_AUDIO_TEST_DIR "/asound_null.conf", 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
  }

  // Waits for the audio thread; the bound only keeps a broken device from
  // hanging the suite (the null device takes frames as fast as it is fed).
  template <typename Done>
  static bool wait_for(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

std::string callback_error(AudioDataCallback callback, const AudioDeviceConfig& config) {
  AudioDevice device(config);
  std::vector<float> out(2 * 16);
  try {
    callback(device, out.data(), nullptr, 16);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST_F(AudioDeviceTest, CallbacksRefuseAWrongDevice) {
  PcmBufferSource buffer;
  buffer.samples.assign(64, 0.5f);
  buffer.init();
  SineWaveform sine({});
  struct Case {
    const char* name;
    AudioDataCallback callback;
    AudioDeviceConfig config;
    std::string error;
  };
  const Case cases[] = {
      {.name = "waveform on 16-bit output", .callback = waveform_data_callback,
       .config = {.format = SampleFormat::S16, .user_data = &sine},
       .error = "Unexpected format"},
      {.name = "waveform on a mono device", .callback = waveform_data_callback,
       .config = {.channels = 1, .user_data = &sine},
       .error = "Unexpected number of channels"},
      {.name = "waveform without user data", .callback = waveform_data_callback,
       .config = {}, .error = "Unexpected null user data"},
      {.name = "waveform given a buffer", .callback = waveform_data_callback,
       .config = {.user_data = &buffer}, .error = "Unexpected null user data"},
      {.name = "playback on a mono device", .callback = playback_data_callback,
       .config = {.channels = 1, .user_data = &buffer},
       .error = "Unexpected number of channels"},
      {.name = "playback without user data", .callback = playback_data_callback,
       .config = {}, .error = "Unexpected null user data"},
      {.name = "playback of a buffer", .callback = playback_data_callback,
       .config = {.user_data = &buffer}, .error = ""},
      {.name = "waveform", .callback = waveform_data_callback,
       .config = {.user_data = &sine}, .error = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(callback_error(c.callback, c.config), c.error);
  }
}

TEST_F(AudioDeviceTest, SineWaveformSamples) {
  SineWaveform sine({.amplitude = 0.5, .frequency = 1000.0});
  std::vector<float> out(2 * 100);
  sine.read(out.data(), 48, nullptr);
  sine.read(out.data() + 2 * 48, 52, nullptr);  // continues the phase
  for (int i = 0; i < 100; ++i) {
    const double expected = 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0);
    ASSERT_NEAR(out[2 * i], expected, 1e-6) << i;
    ASSERT_EQ(out[2 * i], out[2 * i + 1]) << "channels differ at " << i;
  }
  uint64_t cursor = 0;
  sine.get_cursor(&cursor);
  EXPECT_EQ(cursor, 100u);
}

// A quarter second of a 440 Hz tone, played to the end through PortAudio.
TEST_F(AudioDeviceTest, PlaysEveryFrameOfABuffer) {
  constexpr uint64_t kFrames = 12000;
  PcmBufferSource source;
  source.samples.resize(2 * kFrames);
  SineWaveform sine({});
  sine.read(source.samples.data(), kFrames, nullptr);
  ASSERT_EQ(source.init(), AudioResult::Success);

  AudioDevice device({.data_callback = playback_data_callback, .user_data = &source});
  device.start();
  ASSERT_TRUE(device.is_started());
  const bool done = wait_for([&] {
    uint64_t cursor = 0;
    source.get_cursor(&cursor);
    return cursor == kFrames && device.frames_played() > kFrames;
  });
  device.stop();
  EXPECT_TRUE(done) << "the device stopped pulling frames";
  uint64_t cursor = 0;
  source.get_cursor(&cursor);
  EXPECT_EQ(cursor, kFrames);
  EXPECT_FALSE(device.error().has_value()) << *device.error();

  // Played again from the start after a rewind.
  source.rewind();
  device.start();
  EXPECT_TRUE(wait_for([&] {
    uint64_t c = 0;
    source.get_cursor(&c);
    return c == kFrames;
  }));
  device.stop();
}

// A refused device on the audio thread ends the stream with the message kept,
// instead of throwing through the audio library.
TEST_F(AudioDeviceTest, CallbackFailureIsKeptNotThrown) {
  PcmBufferSource source;
  source.samples.assign(2 * 1000, 0.25f);
  source.init();
  AudioDevice device(
      {.channels = 1, .data_callback = playback_data_callback, .user_data = &source});
  device.start();
  EXPECT_TRUE(wait_for([&] { return device.error().has_value(); }));
  device.stop();
  EXPECT_EQ(device.error().value_or(""), "Unexpected number of channels");
  EXPECT_EQ(device.frames_played(), 0u);
}

}  // namespace
