/*
 * Checks the arithmetic of TransferSize: how a block size fixes the buffer and the first call's
 * size, and how the time a call took then moves that size. The limits and growth factors come from
 * the TCP download and upload stages, so a change to those constants shows up here.
 */
#include "engine/stages/TransferSize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/stages/StageDownloadTCP.h"
#include "engine/stages/StageUploadTCP.h"

namespace Quarn {
namespace {

// A block size of 0 picks the stage's default buffer. Others are held between 1480 and 1048576, so
// 1000 gives 1480 and 4000000 gives 1048576. The first call uses 4096 bytes or the whole buffer,
// whichever is smaller.
struct BufferCase {
  uint64_t blockSize;
  uint64_t downloadBuffer, downloadRead;
  uint64_t uploadBuffer, uploadWrite;
};

TEST(TransferSizeTest, BlockSizeChoosesTheBufferAndCapsTheFirstCall) {
  const std::vector<BufferCase> cases = {
      {0, 32768, 4096, 327680, 4096},          {1, 1480, 1480, 1480, 1480},
      {1000, 1480, 1480, 1480, 1480},          {1480, 1480, 1480, 1480, 1480},
      {2048, 2048, 2048, 2048, 2048},          {4096, 4096, 4096, 4096, 4096},
      {65536, 65536, 4096, 65536, 4096},       {1048576, 1048576, 4096, 1048576, 4096},
      {4000000, 1048576, 4096, 1048576, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("blockSize " + std::to_string(c.blockSize));
    TransferSize download(c.blockSize, StageDownloadTCP::kDefaultBufferSize,
                          StageDownloadTCP::kInitialReadSize, StageDownloadTCP::kGrowth);
    EXPECT_EQ(c.downloadBuffer, download.buffer());
    EXPECT_EQ(c.downloadRead, download.current());
    TransferSize upload(c.blockSize, StageUploadTCP::kDefaultBufferSize,
                        StageUploadTCP::kInitialWriteSize, StageUploadTCP::kGrowth);
    EXPECT_EQ(c.uploadBuffer, upload.buffer());
    EXPECT_EQ(c.uploadWrite, upload.current());
  }
}

struct AdaptCase {
  const char* name;
  uint64_t buffer;  // as blockSize
  uint64_t size;    // the current size
  TransferSize::Factor growth;
  int64_t callMicros;
  uint64_t expected;
};

TEST(TransferSizeTest, SlowCallsShrinkAndFastCallsGrowTheSize) {
  constexpr int64_t kInterval = 16666;
  constexpr auto kDownload = StageDownloadTCP::kGrowth;
  constexpr auto kUpload = StageUploadTCP::kGrowth;
  // Results are cut to whole bytes. Downloads grow by 1.2 (4096 gives 4915.2, so 4915) and uploads
  // by 1.1 (4505.6, so 4505), while both shrink by dividing by 1.2 (6000 gives 5000). The limits
  // apply last: 30000 would grow to 36000 but stops at 32768, and 1600 would shrink to 1333 but
  // stops at 1480.
  const std::vector<AdaptCase> cases = {
      {"download slow", 32768, 6000, kDownload, kInterval + 1, 5000},
      {"download fast", 32768, 4096, kDownload, 0, 4915},
      {"a call of exactly one interval is fast", 32768, 4096, kDownload, kInterval, 4915},
      {"growth stops at the buffer", 32768, 30000, kDownload, 100, 32768},
      {"a full-size read stays", 32768, 32768, kDownload, 100, 32768},
      {"the floor is never passed", 32768, 1600, kDownload, 50000, 1480},
      {"a size at the floor stays however slow", 32768, 1480, kDownload, 5000000, 1480},
      {"upload fast", 327680, 4096, kUpload, 1000, 4505},
      {"upload slow", 327680, 4096, kUpload, 20000, 3413},
      {"upload growth stops at the buffer", 5000, 4800, kUpload, 0, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer goes in as the block size, which leaves the default of 0 unused, and the current
    // size goes in as the first call's size. That size must not exceed the buffer, or it would be
    // capped before adapt() runs.
    TransferSize size(c.buffer, 0, c.size, c.growth);
    size.adapt(c.callMicros, kInterval);
    EXPECT_EQ(c.expected, size.current());
    EXPECT_EQ(c.buffer, size.buffer());
  }
}

TEST(TransferSizeTest, RepeatedSlowReadsSettleAtTheFloor) {
  // Each step divides the already cut result by 1.2: 4096 gives 3413, then 2844, and so on to
  // 1645. The sixth would give 1370, so the floor of 1480 takes over.
  TransferSize size(0, 32768, 4096, StageDownloadTCP::kGrowth);
  std::vector<uint64_t> sizes;
  for (int i = 0; i < 6; ++i) {
    size.adapt(1000000, 16666);
    sizes.push_back(size.current());
  }
  EXPECT_EQ((std::vector<uint64_t>{3413, 2844, 2370, 1975, 1645, 1480}), sizes);
}

}  // namespace
}  // namespace Quarn
