// Appending a 10 ms packet to the one-second buffer of a stream that nobody drains: the cost
// must follow the packet size, not the buffer's.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio/recent_audio_buffer.h"

namespace {

void BM_AppendToFullBuffer(benchmark::State& state) {
    const auto packet = static_cast<std::size_t>(state.range(0));
    const std::size_t capacity = 48000;
    const std::vector<float> samples(packet, 0.25f);
    korvel::audio::RecentAudioBuffer buffer;
    for (std::size_t filled = 0; filled < capacity; filled += packet) {
        buffer.append(samples.data(), packet, capacity);
    }
    for (auto _ : state) {
        buffer.append(samples.data(), packet, capacity);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packet));
}
BENCHMARK(BM_AppendToFullBuffer)->Arg(48)->Arg(480)->Arg(4800);

}  // namespace

BENCHMARK_MAIN();
