// The JSON outputter's event documents: progress with its interval and byte
// rules, stage events, the delta figures, the test start and server selection.
#include "cli/output/JSONOutputter.h"

#include "support/cli/JSONOutputterFixture.h"

namespace Quarn::Tachymark::Testing {
namespace {

using Mode = JSONOutputter::Mode;

// A bandwidth event is printed when the bytes differ from those of the last printed event and more
// than 100000 µs have passed since it. A report that is held back changes neither reference, as
// the zero-byte one here shows: the next report is printed at the same clock time.
TEST_F(JSONOutputterTest, BandwidthProgressNeedsNewBytesAndMoreThanTheInterval) {
  auto outputter = make(Mode::Lines);
  // The first report of a stage, with nothing transferred yet, is not printed.
  outputter->onProgress(transfer(StageType::Download, 0, 0.0));
  EXPECT_EQ(takeOutput(), "");

  struct Step {
    uint64_t advance;  // µs on the clock before the reading
    uint64_t bytes;
    bool printed;
  };
  // After the event at time 0, the reports at 50000 and 100000 are too early. The 3000 bytes at
  // 100001 still count as new, because the last printed event had 1000, not the 3000 just held
  // back. After 500000 more without new bytes, the interval is long over, so 4000 is printed at
  // once.
  const Step steps[] = {
      {0, 1000, true},       {50000, 2000, false},  // within the interval
      {50000, 3000, false},                         // exactly the interval after the last event
      {1, 3000, true},                              // just past it
      {500000, 3000, false},                        // no new bytes
      {0, 4000, true},       {100000, 5000, false}, {1, 6000, true},
  };
  for (const Step& step : steps) {
    clock_->advance(step.advance);
    outputter->onProgress(transfer(StageType::Download, step.bytes, 0.25, 1500999));
    // The output is taken after every step, so an event printed too early or too late fails at its
    // own step instead of hiding in a total.
    const std::vector<JsonValue> printed = lines(takeOutput());
    ASSERT_EQ(printed.size(), step.printed ? 1u : 0u) << step.bytes;
    if (!step.printed) continue;
    const JsonValue& event = printed[0];
    EXPECT_EQ(event.keys(), (std::vector<std::string>{"type", "timestamp", "download"}));
    EXPECT_EQ(event.at("type").text, "download");
    EXPECT_EQ(event.at("download").keys(),
              (std::vector<std::string>{"bandwidth", "bytes", "elapsed", "progress"}));
    EXPECT_EQ(event.at("download.bytes").integer(), static_cast<int64_t>(step.bytes));
    // 1500999 µs are given in whole milliseconds and cut off, not rounded up to 1501.
    EXPECT_EQ(event.at("download.elapsed").integer(), 1500);
    EXPECT_EQ(event.at("download.progress").number(), 0.25);
  }

  // Upload events follow the same rules.
  clock_->advance(100001);
  // Ten bytes are far fewer than the 6000 of the last download event, yet they are printed, so the
  // byte comparison does not carry over from one stage to the next.
  outputter->onProgress(transfer(StageType::Upload, 10, 0.5));
  EXPECT_EQ(lines(takeOutput()).at(0).at("upload.bytes").integer(), 10);
}

// The clock is not advanced between the three reports, so all of them fall within the interval
// that would hold back bandwidth events. Latency reports have no such limit.
TEST_F(JSONOutputterTest, EveryLatencyProgressIsPrinted) {
  auto outputter = make(Mode::Lines);
  outputter->onProgress(latencyReading(12000, 1500, 0.5, 11000));
  outputter->onProgress(latencyReading(12000, 1500, 0.5, 13000));
  outputter->onProgress(latencyReading(12500, 1500, 1.0, 13000));
  const std::vector<JsonValue> printed = lines(takeOutput());
  ASSERT_EQ(printed.size(), 3u);
  EXPECT_EQ(printed[0].keys(), (std::vector<std::string>{"type", "timestamp", "ping"}));
  EXPECT_EQ(printed[0].at("type").text, "ping");
  EXPECT_EQ(printed[0].at("ping").keys(),
            (std::vector<std::string>{"jitter", "latency", "progress"}));
  EXPECT_EQ(printed[0].at("ping.jitter").number(), 1.5);
  // While the stage runs the newest ping; at the end the stage's statistic.
  EXPECT_EQ(printed[0].at("ping.latency").number(), 11.0);
  EXPECT_EQ(printed[1].at("ping.latency").number(), 13.0);
  EXPECT_EQ(printed[2].at("ping.latency").number(), 12.5);
  EXPECT_EQ(printed[2].at("ping.progress").integer(), 1);
}

// In the two modes that print a single final document, each event call has to leave the stream
// empty, with the selection details switched on as well. Anything printed here would end up in
// front of that document and break it for a reader that expects exactly one.
TEST_F(JSONOutputterTest, FinalModesPrintNoEvents) {
  for (Mode mode : {Mode::Pretty, Mode::Compact}) {
    auto outputter = make(mode, {"--selection-details"});
    outputter->onServerSelectionStarted(2);
    outputter->onServerLatency(server(1), 1000);
    outputter->onServerSelectionCompleted(server(1), 1000);
    outputter->onTestStarted("192.0.2.1", NetworkInfo({"10.0.0.2", "eth0", "m"}, "203.0.113.1"));
    outputter->onProgress(latencyReading(1000, 10, 0.5));
    outputter->onProgress(transfer(StageType::Download, 1000, 0.5));
    outputter->onStageCompleted(transfer(StageType::Download, 2000, 1.0));
    outputter->onStageCompleted(transfer(StageType::Upload, 2000, 1.0));
    EXPECT_EQ(takeOutput(), "");
  }
}

// Progress events and completions both carry a server list when there is more than one server, and
// its entries hold nothing but the id.
TEST_F(JSONOutputterTest, StageEventsAndServerLists) {
  auto outputter = make(Mode::Lines);
  // Three servers: progress events name them by id only.
  outputter->onProgress(transfer(StageType::Download, 1000, 0.5, 1000000, 3));
  clock_->advance(200000);
  // A later report without its own list uses the kept one.
  outputter->onProgress(transfer(StageType::Download, 2000, 0.6, 1100000));
  // The clock has not moved since the last progress event, so the completion is printed without
  // regard to the interval.
  outputter->onStageCompleted(transfer(StageType::Download, 3000, 1.0, 2000000, 3));
  // One server: no list.
  outputter->onStageCompleted(transfer(StageType::Upload, 4000, 1.0, 2000000, 1));
  // The latency stage's completion prints nothing.
  outputter->onStageCompleted(latencyReading(1000, 10));

  const std::vector<JsonValue> printed = lines(takeOutput());
  // Two download progress events, the download completion and the upload completion, in the order
  // of the calls.
  ASSERT_EQ(printed.size(), 4u);
  // The second event comes from a reading without a list, so its three servers can only be those
  // kept from the first.
  for (size_t i : {0, 1}) {
    const auto& list = printed[i].at("download.servers").elements;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].keys(), std::vector<std::string>{"id"});
    EXPECT_EQ(list[2].at("id").integer(), 3);
  }
  const JsonValue& download = printed[2];
  EXPECT_EQ(download.at("type").text, "download");
  EXPECT_EQ(download.at("download").keys(),
            (std::vector<std::string>{"servers", "bandwidth", "bytes", "elapsed", "progress"}));
  EXPECT_EQ(download.at("download.servers").elements.at(0).keys(), std::vector<std::string>{"id"});
  EXPECT_EQ(download.at("download.progress").integer(), 1);
  const JsonValue& upload = printed[3];
  EXPECT_EQ(upload.at("type").text, "upload");
  EXPECT_FALSE(upload.at("upload").has("servers"));
  EXPECT_EQ(upload.at("upload.bytes").integer(), 4000);
}

// The delta fields compare an event with the progress event printed before it, so the first one of
// a stage has none. A completion carries none either and clears the reference, which keeps the
// first upload event from being compared with the download.
TEST_F(JSONOutputterTest, DeltaFiguresBetweenPrintedEvents) {
  auto outputter = make(Mode::Lines, {"--delta-perf"});
  outputter->onProgress(transfer(StageType::Download, 1000, 0.1, 1000000));
  // More than the interval has to pass before each progress call, otherwise the event would be
  // held back and the next delta would span two steps.
  clock_->advance(200000);
  outputter->onProgress(transfer(StageType::Download, 251000, 0.2, 1250500));
  clock_->advance(200000);
  // The same elapsed time: no average rather than a division by zero.
  outputter->onProgress(transfer(StageType::Download, 252000, 0.3, 1250500));
  outputter->onStageCompleted(transfer(StageType::Download, 300000, 1.0, 2000000));
  clock_->advance(200000);
  // After a stage the figures start again.
  outputter->onProgress(transfer(StageType::Upload, 5000, 0.1, 100000));

  const std::vector<JsonValue> printed = lines(takeOutput());
  ASSERT_EQ(printed.size(), 5u);
  EXPECT_FALSE(printed[0].at("download").has("deltaBytes"));
  EXPECT_EQ(printed[1].at("download").keys(),
            (std::vector<std::string>{"bandwidth", "bytes", "elapsed", "progress", "deltaBytes",
                                      "deltaTime", "avgBandwidth"}));
  // 251000 - 1000 bytes. The time difference is 1250500 - 1000000 = 250500 µs, shown as 250 ms,
  // but the average is computed from the full 250500 µs; dividing by 250 ms would give 1000000
  // instead of 998003.
  EXPECT_EQ(printed[1].at("download.deltaBytes").integer(), 250000);
  EXPECT_EQ(printed[1].at("download.deltaTime").integer(), 250);
  EXPECT_EQ(printed[1].at("download.avgBandwidth").integer(), 998003);  // 250000 / 0.2505 s
  EXPECT_EQ(printed[2].at("download.deltaBytes").integer(), 1000);
  EXPECT_EQ(printed[2].at("download.deltaTime").integer(), 0);
  EXPECT_EQ(printed[2].at("download.avgBandwidth").integer(), 0);
  EXPECT_FALSE(printed[3].at("download").has("deltaBytes"));
  EXPECT_FALSE(printed[4].at("upload").has("deltaBytes"));

  // Without the option there are none.
  auto plain = make(Mode::Lines);
  plain->onProgress(transfer(StageType::Download, 1000, 0.1, 1000000));
  clock_->advance(200000);
  plain->onProgress(transfer(StageType::Download, 2000, 0.2, 1250500));
  for (const JsonValue& event : lines(takeOutput()))
    EXPECT_FALSE(event.at("download").has("deltaBytes"));
}

// The provider's name comes from onServerSelected, which has to run before the test start. A name
// made of digits must stay a JSON string, hence the "12345". The interface object depends on the
// external address: the second call leaves that out and its event has no "interface" key.
TEST_F(JSONOutputterTest, TestStartEvent) {
  auto outputter = make(Mode::Lines);
  outputter->onServerSelected(server(5), nullptr, "12345");
  outputter->onTestStarted("192.0.2.5",
                           NetworkInfo({"10.0.0.2", "eth0", "02:00:00:00:00:01"}, "203.0.113.9"));
  outputter->onTestStarted("192.0.2.5", NetworkInfo({"10.0.0.2", "eth0", "02:00:00:00:00:01"}));
  const std::vector<JsonValue> printed = lines(takeOutput());
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[0].keys(),
            (std::vector<std::string>{"type", "timestamp", "isp", "interface", "server"}));
  EXPECT_EQ(printed[0].at("type").text, "testStart");
  EXPECT_TRUE(printed[0].at("isp").isString());
  EXPECT_EQ(printed[0].at("isp").text, "12345");
  EXPECT_FALSE(printed[0].at("interface.isVpn").boolean);
  EXPECT_EQ(printed[0].at("server.ip").text, "192.0.2.5");
  EXPECT_EQ(printed[1].keys(), (std::vector<std::string>{"type", "timestamp", "isp", "server"}));
}

// The selection calls print nothing on their own; they are collected, and the completion prints
// them as one event. Candidates keep the order in which they were reported, whether they answered
// or failed.
TEST_F(JSONOutputterTest, SelectionDetails) {
  auto outputter = make(Mode::Lines, {"--selection-details"});
  outputter->onServerSelectionStarted(3);
  outputter->onServerLatency(server(1), 1);
  outputter->onServerLatency(server(2), 0);
  outputter->onServerFailed(server(3), Error(26, 2, "Name or service not known"));
  outputter->onServerSelectionCompleted(server(1), 1);
  const std::vector<JsonValue> printed = lines(takeOutput());
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].keys(), (std::vector<std::string>{"type", "timestamp", "serverSelection"}));
  EXPECT_EQ(printed[0].at("type").text, "serverSelection");
  const JsonValue& selection = printed[0].at("serverSelection");
  EXPECT_EQ(selection.keys(),
            (std::vector<std::string>{"selectedServerId", "selectedLatency", "servers"}));
  EXPECT_EQ(selection.at("selectedServerId").integer(), 1);
  // 1 µs is the smallest latency above zero and has to survive the change to milliseconds as
  // 0.001, not be rounded to 0.
  EXPECT_EQ(selection.at("selectedLatency").number(), 0.001);
  const auto& entries = selection.at("servers").elements;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].keys(), (std::vector<std::string>{"latency", "server"}));
  EXPECT_EQ(entries[0].at("latency").number(), 0.001);
  EXPECT_EQ(entries[0].at("server.host").text, "host1.example.net");
  // A latency of 0 means that none was measured, so the key is left out instead of showing a
  // perfect value.
  EXPECT_EQ(entries[1].keys(), std::vector<std::string>{"server"});
  EXPECT_EQ(entries[2].keys(), (std::vector<std::string>{"error", "errorCode", "server"}));
  EXPECT_EQ(entries[2].at("error").text, "Name or service not known");
  // The code is the second argument of Error(26, 2, ...), not the 26 in front of it.
  EXPECT_EQ(entries[2].at("errorCode").integer(), 2);

  // The result carries the same object.
  outputter->onTestCompleted(Result::TestResult());
  const JsonValue result = lines(takeOutput()).at(0);
  // Comparing the whole object means that a field added to the event has to appear in the final
  // result as well.
  EXPECT_EQ(result.at("serverSelection"), selection);
}

// A selected latency of 0 marks a server that was not chosen by measuring. The object then has
// "selectionMethod" with the value "manual" in place of "selectedLatency", and the server is still
// listed.
TEST_F(JSONOutputterTest, ServerNamedByOptionIsAManualSelection) {
  auto outputter = make(Mode::Compact, {"--selection-details"});
  outputter->onServerLatency(server(4), 0);
  outputter->onServerSelectionCompleted(server(4), 0);
  outputter->onTestCompleted(Result::TestResult());
  const JsonValue result = document(takeOutput());
  const JsonValue& selection = result.at("serverSelection");
  EXPECT_EQ(selection.keys(),
            (std::vector<std::string>{"selectedServerId", "selectionMethod", "servers"}));
  EXPECT_EQ(selection.at("selectionMethod").text, "manual");
  EXPECT_EQ(selection.at("servers").elements.size(), 1u);

  // A selection with no candidate reported still has a list.
  auto empty = make(Mode::Compact, {"--selection-details"});
  // The latency of 2500 makes this a measured selection although no candidate was reported, so the
  // list has no entries and must still be written as an array.
  empty->onServerSelectionCompleted(server(4), 2500);
  empty->onTestCompleted(Result::TestResult());
  EXPECT_TRUE(document(takeOutput()).at("serverSelection.servers").isArray());
}

// Without the option the collecting itself is off, not just the event: the final result has no
// serverSelection key either.
TEST_F(JSONOutputterTest, WithoutSelectionDetailsNothingIsCollected) {
  auto outputter = make(Mode::Lines);
  outputter->onServerLatency(server(1), 1000);
  outputter->onServerFailed(server(2), Error(26, "failed"));
  outputter->onServerSelectionCompleted(server(1), 1000);
  EXPECT_EQ(takeOutput(), "");
  outputter->onTestCompleted(Result::TestResult());
  EXPECT_FALSE(lines(takeOutput()).at(0).has("serverSelection"));
}

}  // namespace
}  // namespace Quarn::Tachymark::Testing
