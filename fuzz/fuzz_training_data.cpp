// Writes arbitrary bytes to a file, loads it as training data and scores blocks with whatever
// loaded: a fixed tone and the input's own bytes read as samples.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/logger.h"
#include "detection/fft_noise_detector.h"
#include "tests/support/os/discarding_logger.h"

namespace {

using korvel::detection::DetectionResult;
using korvel::detection::FFTNoiseDetector;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFft = 2048;
constexpr std::size_t kBlock = 480;

// The file each input is written to, in the system's temporary folder. libFuzzer ends a run
// that reached its limits with exit(), which removes the file with this object.
class InputFile {
  public:
    InputFile()
        : path_(std::filesystem::temp_directory_path() /
                ("korvel_fuzz_training_data_" + std::to_string(::getpid()) + ".bin")) {}
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

const std::filesystem::path& inputPath() {
    static const InputFile file;
    return file.path();
}

void check(const DetectionResult& result) {
    if (!(result.confidence >= 0.0f && result.confidence <= 1.0f)) {
        std::fprintf(stderr, "confidence out of range: %g\n", result.confidence);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    korvel::common::setLogger(std::make_shared<korvel::testing::DiscardingLogger>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path& path = inputPath();
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        const bool written = std::fwrite(data, 1, size, file) == size;
        if (std::fclose(file) != 0 || !written) {
            return 0;
        }
    } else {
        return 0;
    }

    static const std::vector<float> tone = [] {
        std::vector<float> block(kBlock);
        for (std::size_t i = 0; i < kBlock; ++i) {
            block[i] = 0.3f * std::sin(2.0f * 3.14159265f * 1000.0f * float(i) / float(kRate));
        }
        return block;
    }();
    std::vector<float> own(std::min(size / sizeof(float), kBlock));
    if (!own.empty()) {
        std::memcpy(own.data(), data, own.size() * sizeof(float));
    }

    FFTNoiseDetector detector(kRate, kFft);
    if (!detector.loadTrainingData(path)) {
        return 0;
    }
    for (int i = 0; i < 4; ++i) {
        check(detector.detect(tone.data(), tone.size()));
        check(detector.detect(own.data(), own.size()));
    }
    return 0;
}
