/*
 * Checks the emulator's command line, from words to Options and from there to the settings of each
 * direction. Most tests go through parse(), which builds an argv; those about the link then call
 * resolvePath(), which merges shared and per-direction values, converts units and works out queue
 * sizes. Refusals are compared with the exact error text, so rewording a message means changing it
 * here as well.
 */
#include "Options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Quarn::LinkEmulator {
namespace {

// Puts a program name in front, since argument 0 is not an option. The words are taken by value,
// and argv points into their strings, so the list must not change once the loop has run.
ParseOutcome parse(std::vector<std::string> words, Options& options) {
  words.insert(words.begin(), "tachymark-link-emulator");
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  return parseOptions(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(LinkEmulatorOptions, ResolvesEachDirectionFromItsOwnThenTheSharedSettings) {
  Options options;
  // Covers both spellings, a value as the next word and one after an equals sign, and mixes shared
  // options with those of one direction.
  ASSERT_TRUE(parse({"--rate", "100M", "--delay=10", "--down-rate", "500M", "--up-loss", "0.5",
                     "--seed", "9", "--", "iperf3", "-c", "10.200.0.2"},
                    options)
                  .ok);
  EXPECT_EQ(options.clientCommand, (std::vector<std::string>{"iperf3", "-c", "10.200.0.2"}));
  EXPECT_EQ(options.seed, 9u);
  // Delays become nanoseconds here. The round trip is the sum of both delays, so up gets 100000000
  // x 0.02 / 8 = 250000 bytes of queue.
  const ResolvedPath path = resolvePath(options);
  EXPECT_EQ(path.up.delay, 10000000u);
  EXPECT_EQ(path.up.rateBitsPerSecond, 100000000u);
  EXPECT_EQ(path.down.rateBitsPerSecond, 500000000u);
  // One BDP each: the direction's rate times the 20-ms round trip.
  EXPECT_EQ(path.up.queueBytes, 250000u);
  EXPECT_EQ(path.down.queueBytes, 1250000u);
  // Given as a percentage, kept as a probability: 0.5 becomes 0.005. The other direction has no
  // loss option and stays at 0.
  EXPECT_DOUBLE_EQ(path.up.lossProbability, 0.005);
  EXPECT_DOUBLE_EQ(path.down.lossProbability, 0);
}

TEST(LinkEmulatorOptions, SizesQueuesInBytesOrBdps) {
  struct Case {
    std::vector<std::string> words;
    uint64_t upQueue;
    uint64_t downQueue;
  };
  // The first case: 100 Mbit/s x 50 ms / 8 is 625000 bytes, and half of it 312500; both directions
  // use the same round trip although their delays differ. In the last case the BDP is 8 Mbit/s x
  // 0.5 ms / 8 = 500 bytes, so the default queue is raised to two full packets, 3000 bytes.
  const std::vector<Case> cases = {
      // Round trip 5 + 45 = 50 ms.
      {{"--rate", "100M", "--up-delay", "5", "--down-delay", "45", "--queue-bdp", "0.5"},
       312500,
       312500},
      {{"--rate", "100M", "--delay", "10", "--queue", "64Ki", "--down-queue-bdp", "2"},
       65536,
       500000},
      // The later of --queue and --queue-bdp of a group wins.
      {{"--rate", "100M", "--delay", "10", "--queue-bdp", "2", "--queue", "3k"}, 3000, 3000},
      // No delay, no BDP: two full packets; unless asked for none.
      {{"--rate", "1G"}, 3000, 3000},
      {{"--rate", "1G", "--queue-bdp", "0"}, 0, 0},
      {{"--rate", "8M", "--delay", "0.25", "--up-queue", "1.5M"}, 1500000, 3000},
  };
  for (const Case& c : cases) {
    // Fresh options for each case, so that no setting carries over from the one before.
    Options options;
    std::vector<std::string> words = c.words;
    words.insert(words.end(), {"--", "true"});
    ASSERT_TRUE(parse(words, options).ok) << words[1];
    const ResolvedPath path = resolvePath(options);
    EXPECT_EQ(path.up.queueBytes, c.upQueue) << c.words.back();
    EXPECT_EQ(path.down.queueBytes, c.downQueue) << c.words.back();
  }
}

TEST(LinkEmulatorOptions, TakesARateSchedulePerDirection) {
  Options options;
  // The steps are given out of order, 6, 3 and 6 seconds, and must come out as 3 and 6 with the
  // last rate given for 6, 25 Mbit/s.
  ASSERT_TRUE(parse({"--rate", "100M", "--rate-at", "6:50M", "--rate-at", "3:200M", "--rate-at",
                     "6:25M", "--down-rate", "500M", "--down-rate-at", "0.5:1G", "--", "true"},
                    options)
                  .ok);
  const ResolvedPath path = resolvePath(options);
  // In time order; of two steps at 6 s the later given stands.
  ASSERT_EQ(path.up.schedule.size(), 2u);
  EXPECT_EQ(path.up.schedule[0].from, 3000000000u);
  EXPECT_EQ(path.up.schedule[0].rateBitsPerSecond, 200000000u);
  EXPECT_EQ(path.up.schedule[1].from, 6000000000u);
  EXPECT_EQ(path.up.schedule[1].rateBitsPerSecond, 25000000u);
  // A direction's own schedule replaces the shared one.
  ASSERT_EQ(path.down.schedule.size(), 1u);
  // Half a second in nanoseconds: the start of a step may be a fraction of a second.
  EXPECT_EQ(path.down.schedule[0].from, 500000000u);
  EXPECT_EQ(path.down.schedule[0].rateBitsPerSecond, 1000000000u);
  EXPECT_TRUE(path.up.scheduleFromData);

  Options link;
  // The start of the schedule is one setting for the whole link: it reaches the down direction
  // too, which has no steps of its own.
  ASSERT_TRUE(
      parse({"--rate", "1M", "--up-rate-at", "1:2M", "--schedule-from", "link", "--", "true"}, link)
          .ok);
  const ResolvedPath linked = resolvePath(link);
  EXPECT_FALSE(linked.up.scheduleFromData);
  EXPECT_FALSE(linked.down.scheduleFromData);
  EXPECT_TRUE(linked.down.schedule.empty());
}

TEST(LinkEmulatorOptions, TakesTheNamespacesSettingsAndCommands) {
  Options options;
  // The first value has two spaces and a tab between its numbers, which must come out as single
  // spaces.
  ASSERT_TRUE(parse({"--tcp-wmem",
                     "4096  16384\t67108864",
                     "--tcp-rmem",
                     "4096 131072 67108864",
                     "--cc",
                     "cubic",
                     "--server",
                     "iperf3 -s",
                     "--wait-listen",
                     "5201",
                     "--wait-listen",
                     "8080",
                     "--interval",
                     "1",
                     "--time-limit",
                     "2.5",
                     "--stats",
                     "out.json",
                     "--",
                     "sh",
                     "-c",
                     "--delay 3"},
                    options)
                  .ok);
  EXPECT_EQ(options.tcpWmem, "4096 16384 67108864");
  EXPECT_EQ(options.tcpRmem, "4096 131072 67108864");
  EXPECT_EQ(options.congestionControl, "cubic");
  EXPECT_EQ(options.serverCommand, "iperf3 -s");
  // A repeated --wait-listen adds a port instead of replacing the one before, and the order given
  // is kept.
  EXPECT_EQ(options.waitListenPorts, (std::vector<uint16_t>{5201, 8080}));
  EXPECT_EQ(options.intervalMillis, 1u);
  EXPECT_DOUBLE_EQ(options.timeLimitSeconds, 2.5);
  EXPECT_EQ(options.statsPath, "out.json");
  // Words after -- belong to the command, options among them included.
  EXPECT_EQ(options.clientCommand, (std::vector<std::string>{"sh", "-c", "--delay 3"}));
  // The last word of the command begins with --delay, yet no delay is taken from it.
  EXPECT_FALSE(options.both.delayMillis);
}

TEST(LinkEmulatorOptions, RefusesBadValuesWithTheReason) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // Messages name the option without its direction: --up-delay is reported as --delay. Several
  // values are refused for their form or order, not their size: 1e3 has an exponent, and 9000 4096
  // does not rise. A seed belongs to the whole link, so --up-seed is unknown. A rate schedule
  // needs a first rate in its own direction; --up-rate does not serve --down-rate-at.
  const std::vector<Case> cases = {
      {{"--rate", "fast"}, "--rate takes a rate such as 100M: fast"},
      {{"--rate", "0"}, "--rate takes a rate such as 100M: 0"},
      {{"--rate", "-5M"}, "--rate takes a rate such as 100M: -5M"},
      {{"--delay", "1e3"}, "--delay takes milliseconds from 0 to 60000: 1e3"},
      {{"--up-delay", "70000"}, "--delay takes milliseconds from 0 to 60000: 70000"},
      {{"--loss", "101"}, "--loss takes a percentage from 0 to 100: 101"},
      {{"--queue", "lots"}, "--queue takes bytes such as 250k: lots"},
      {{"--interval", "0"}, "--interval takes whole milliseconds from 1 to 3600000: 0"},
      {{"--interval", "0.5"}, "--interval takes whole milliseconds from 1 to 3600000: 0.5"},
      {{"--time-limit", "0"}, "--time-limit takes seconds above 0, at most 86400: 0"},
      {{"--tcp-wmem", "4096 16384"},
       "--tcp-wmem takes three byte counts such as \"4096 16384 67108864\""},
      {{"--tcp-rmem", "9000 4096 67108864"},
       "--tcp-rmem takes three byte counts such as \"4096 131072 67108864\""},
      {{"--cc", "Cubic;rm"}, "--cc takes the name of a congestion control such as cubic: Cubic;rm"},
      {{"--wait-listen", "65536"}, "--wait-listen takes a port from 1 to 65535: 65536"},
      {{"--sideways-rate", "1M"}, "unknown option: --sideways-rate"},
      {{"--up-seed", "1"}, "unknown option: --up-seed"},
      {{"--rate", "1M", "--rate-at", "3"}, "--rate-at takes seconds and a rate such as 3:200M: 3"},
      {{"--rate", "1M", "--rate-at", "x:1M"},
       "--rate-at takes seconds and a rate such as 3:200M: x:1M"},
      {{"--rate", "1M", "--up-rate-at", "3:0"},
       "--rate-at takes seconds and a rate such as 3:200M: 3:0"},
      {{"--up-rate", "1M", "--down-rate-at", "3:2M"},
       "--rate-at needs a bottleneck: give its first rate with --rate"},
      {{"--schedule-from", "now"}, "--schedule-from takes data or link: now"},
      {{"--stats"}, "--stats needs a value"},
      {{"iperf3"}, "unexpected word iperf3 (the client command goes after --)"},
  };
  for (const Case& c : cases) {
    Options options;
    std::vector<std::string> words = c.words;
    // A valid command follows, so that the bad option is the one thing wrong and its message is
    // the one reported.
    words.insert(words.end(), {"--", "true"});
    // With a command appended, --stats would no longer be the last word, so this case is parsed as
    // it stands.
    if (c.words == std::vector<std::string>{"--stats"}) words = c.words;
    const ParseOutcome outcome = parse(words, options);
    EXPECT_FALSE(outcome.ok) << c.words[0];
    EXPECT_EQ(outcome.error, c.error);
  }
  Options options;
  // Leaving out the separator and putting nothing after it give the same message.
  EXPECT_EQ(parse({"--rate", "1M"}, options).error, "no client command: give it after --");
  EXPECT_EQ(parse({"--rate", "1M", "--"}, options).error, "no client command: give it after --");
  // Help is recognised without a client command.
  EXPECT_TRUE(parse({"--help"}, options).helpRequested);
}

TEST(LinkEmulatorOptions, UsageNamesEveryOption) {
  const std::string usage = usageText();
  // Searched as plain text, placeholders and the [up-|down-] prefix included, so the usage must
  // keep this exact spelling. The list is kept by hand: a new option needs an entry here to be
  // covered.
  for (const char* option :
       {"--[up-|down-]delay MS", "--[up-|down-]rate BITS", "--[up-|down-]queue BYTES",
        "--[up-|down-]queue-bdp N", "--[up-|down-]loss PERCENT", "--seed N", "--stats FILE",
        "--interval MS", "--tcp-wmem", "--tcp-rmem", "--cc NAME", "--server COMMAND",
        "--wait-listen PORT", "--time-limit SECONDS", "--[up-|down-]rate-at S:BITS",
        "--schedule-from data|link", "--help"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
}

// Plain suffixes are powers of 1000 and those with an i powers of 1024: 250k is 250000, while 4Mi
// is 4 x 1048576 = 4194304. Fractions are allowed, as in 1.5G.
TEST(LinkEmulatorOptions, ParsesRatesAndSizes) {
  uint64_t value = 0;
  ASSERT_TRUE(parseRate("1.5G", value));
  EXPECT_EQ(value, 1500000000u);
  ASSERT_TRUE(parseRate("64k", value));
  EXPECT_EQ(value, 64000u);
  ASSERT_TRUE(parseBytes("4Mi", value));
  EXPECT_EQ(value, 4194304u);
  ASSERT_TRUE(parseBytes("250k", value));
  EXPECT_EQ(value, 250000u);
  // Both parsers must refuse the whole word instead of reading the number it starts with: 1.2.3 is
  // not 1.2, and 0x10 is not 0. A suffix or a point without digits is no number, and spaces are
  // not trimmed.
  for (const char* bad : {"", "M", ".", "1.2.3", "1e6", " 5", "5 ", "0x10"}) {
    EXPECT_FALSE(parseRate(bad, value)) << bad;
    EXPECT_FALSE(parseBytes(bad, value)) << bad;
  }
}

}  // namespace
}  // namespace Quarn::LinkEmulator
