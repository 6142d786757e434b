// SPDX-License-Identifier: GPL-2.0-or-later
// The scan stream's decoder on arbitrary bytes, in pieces of a size the
// input chooses: it must end every input as read to its end or broken,
// hand over only records that keep the engine's rules, and stay within the
// memory its limits allow (libFuzzer's -rss_limit_mb catches the rest).
#include "stream/scan-stream.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct Checking : scan::Consumer {
    void begin(uint64_t blocks, int64_t block_size) override
    {
        if (began || blocks == 0 || block_size < 0)
            abort();
        began = true;
    }
    bool take(record::Record&& record) override
    {
        if (!began || record.name.empty() || record.size < 0 || !(record.severity >= 1.0) ||
            record.extents.size() > scan_stream::kMaxRuns || record.name.size() > scan_stream::kMaxNameBytes)
            abort();
        for (const record::Run& run : record.extents)
            if (run.length == 0 || run.start + run.length < run.start)
                abort();
        ++records;
        return true;
    }
    bool began = false;
    uint64_t records = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = size_t(data[0]) + 1; // 1 .. 256 bytes per read
    ++data;
    --size;
    Checking consumer;
    scan::Progress progress;
    scan_stream::Decoder decoder(consumer, progress);
    for (size_t at = 0; at < size && decoder.state() == scan_stream::Decoder::State::reading; at += piece)
        decoder.feed(data + at, size - at < piece ? size - at : piece);
    const auto state = decoder.finish();
    if (state == scan_stream::Decoder::State::reading || consumer.records != decoder.records())
        abort();
    if (state == scan_stream::Decoder::State::ended && decoder.ending().summary.records != decoder.records())
        abort();
    if (state == scan_stream::Decoder::State::broken && decoder.error().empty())
        abort();
    return 0;
}
