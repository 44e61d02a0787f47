// The manifest's records as they are stored: each line below is one that the collector writes
// today, byte for byte. Decoding it must give the record, and encoding the record must give it
// back, so that no word or key of a stored file, of the launcher's tests or of a user's script
// can change unnoticed; and every record read back after it is written is the one written.
#include "contract/manifest_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace vorkel::manifest {

// A record in a failure's message: the line it encodes to.
template <typename R>
void PrintRecord(const R& record, std::ostream* out) {
  *out << Line(Encode(record));
}
// GoogleTest finds PrintTo through the argument's namespace, so these overloads stand beside the
// records and outside the unnamed namespace below. Each record type has its own plain function
// because a single PrintTo template would be ambiguous with GoogleTest's generic one. A failed
// comparison of AnyRecord values prints the held record through them too.
void PrintTo(const RunRecord& r, std::ostream* out) {
  PrintRecord(r, out);
}
void PrintTo(const BinaryRecord& r, std::ostream* out) {
  PrintRecord(r, out);
}
void PrintTo(const SyncRecord& r, std::ostream* out) {
  PrintRecord(r, out);
}
void PrintTo(const KernelRecord& r, std::ostream* out) {
  PrintRecord(r, out);
}
void PrintTo(const CollectionRecord& r, std::ostream* out) {
  PrintRecord(r, out);
}
void PrintTo(const OrderRecord& r, std::ostream* out) {
  PrintRecord(r, out);
}
void PrintTo(const EndRecord& r, std::ostream* out) {
  PrintRecord(r, out);
}
void PrintTo(const UnwrittenRecord& r, std::ostream* out) {
  PrintRecord(r, out);
}

namespace {

using AnyRecord = std::variant<RunRecord, BinaryRecord, SyncRecord, KernelRecord, CollectionRecord,
                               OrderRecord, EndRecord, UnwrittenRecord>;

// The record a line holds, by its type, as a reader takes it.
template <typename J>
AnyRecord Decode(const J& line) {
  // value() throws on an empty optional, so a line whose type is missing or unknown ends the test
  // here instead of being decoded as some other record.
  switch (TypeOf(line).value()) {
    case RecordType::kRun:
      return DecodeRun(line);
    case RecordType::kBinary:
      return DecodeBinary(line);
    case RecordType::kSync:
      return DecodeSync(line);
    case RecordType::kKernel:
      return DecodeKernel(line);
    case RecordType::kCollection:
      return DecodeCollection(line);
    case RecordType::kOrder:
      return DecodeOrder(line);
    case RecordType::kEnd:
      return DecodeEnd(line);
    case RecordType::kUnwritten:
      return DecodeUnwritten(line);
  }
  // Reached only by a value that matches no label above; it gives the variant's first alternative,
  // a default RunRecord.
  return {};
}

// The visit picks the Encode overload by the type the variant holds, and Line turns the result
// into the stored text with its closing line feed. A new record type therefore needs an Encode as
// well as a place in AnyRecord.
std::string LineOf(const AnyRecord& record) {
  return std::visit([](const auto& r) { return Line(Encode(r)); }, record);
}

// One row for all three StoredLine tests. The name becomes part of the test's name, so it must be
// unique in the table and made of letters, digits and underscores.
struct Stored {
  const char* name;
  std::string line;  // as the collector writes it, without its line feed
  // Compared with the line in both directions, so a member that differs from the line's text fails
  // the row even when that member is left at its default.
  AnyRecord record;
};

// Without this, GoogleTest would show a row as a dump of its bytes. It is found through Stored, so
// it sits in the unnamed namespace with it.
void PrintTo(const Stored& s, std::ostream* out) {
  *out << s.name;
}

// The version and the settings' manifest member are not set here, while the stored line spells
// them out as "0.1.0" and true: the row holds only while the record's defaults agree with that
// text.
RunRecord Run() {
  RunRecord r;
  r.pid = 42;
  r.host = "testhost";
  // The same instant as the text in start: 1767323045 seconds after the Unix epoch and 6 ms. A
  // double cannot hold this number, since its steps are 256 at this size, so a reader or writer
  // that went through floating point would fail the row.
  r.start_ns = 1767323045006000000;
  r.start = "2026-01-02T03:04:05.006Z";
  r.argv = {"./host", "kernels.o"};
  r.section_order = "auto";
  // The settings are optional in the record; emplace creates them and returns a reference into r,
  // through which the lines below fill them.
  RunSettings& s = r.settings.emplace();
  s.log_level = 2;
  s.data_path = "/d";
  s.camodel_log_path = "/c";
  s.section_order = "auto";
  // Only the selection members set here have a key in the stored line; the selection's other
  // settings, if left alone, must not show up there.
  s.selection.kernel_filter = "regex:^add";
  s.selection.launch_skip = 1;
  // Listed in name order, so the entries come out in the same sequence from the JSON object that
  // sorts its members and from the one that keeps them as written.
  r.environment = {{"VORKEL_LOG_LEVEL", "2"}, {"VORKEL_MANIFEST", "1"}};
  return r;
}

KernelRecord Collected() {
  KernelRecord k;
  k.pid = 42;
  k.dir = "add_custom_0";
  k.kernel = "add_custom";
  // Zero is a real launch number and a real sequence, distinct from a missing one, so both are set
  // explicitly and the line must carry 0, not null.
  k.launch = 0;
  k.sequence = 0;
  k.stream = "0x5000";
  k.api = "rtKernelLaunch";
  k.status = LaunchStatus::kCollected;
  k.stub = "0x1234";
  k.block_dim = 8;
  k.start_ns = 100;
  k.duration_ns = 20;
  k.collected_by = "rtStreamSynchronize";
  k.collected_ns = 200;
  // The values are, in order, name, bytes, marker, state, cause, stored file name, stored size and
  // hash. The last four are written only when they hold something: the written file has a hash and
  // no cause, the dropped one a cause and no hash, and the empty one neither.
  k.files = {
      {"core0_instr_log.dump", 21, true, FileState::kWritten, std::nullopt, "", std::nullopt,
       "0123456789abcdef"},
      {"core1_ccu_log.dump", 0, false, FileState::kDropped, Cause::kFileSystemFull, "",
       std::nullopt, ""},
      {"core2_icache_log.dump", 0, false, FileState::kEmpty, std::nullopt, "", std::nullopt, ""}};
  return k;
}

// Covers the two ways an absent value is stored. Kernel, launch and api are left unset and written
// as null, while the unset stub, block_dim, start_ns and duration_ns have no key at all.
KernelRecord Unnamed() {
  KernelRecord k;
  k.pid = 42;
  k.dir = "unnamed-launch-0.pid42";
  k.instead_of = "unnamed-launch-0";
  k.sequence = 3;
  k.stream = "0x0";
  k.status = LaunchStatus::kUnnamed;
  k.handle = "0x7e57";
  k.tiling_key = 7;
  k.collected_by = "unload";
  k.unsure = UnsureReason::kConcurrentLaunches;
  k.collected_ns = 300;
  k.descendants = {0, 77};
  // The file is stored under another name and with another size. The sizes differ, 21 in bytes and
  // 30 in stored, so swapping the two members cannot go unnoticed.
  k.files = {{"core0_instr_log.dump", 21, true, FileState::kWritten, std::nullopt,
              "core0_instr_log.dump.zst", 30, ""}};
  return k;
}

// A filtered launch still has its directory name, launch number and file list. The reason goes
// into filtered_by, whose key must follow status directly because the encoded text is compared
// byte for byte.
KernelRecord Filtered() {
  KernelRecord k;
  k.pid = 42;
  k.dir = "mul_1";
  k.kernel = "mul";
  k.launch = 1;
  k.sequence = 1;
  k.stream = "0x5000";
  k.api = "rtKernelLaunch";
  k.status = LaunchStatus::kFiltered;
  k.filtered_by = FilteredBy::kLaunchSkip;
  k.stub = "0x1234";
  k.collected_by = "rtStreamSynchronize";
  k.unsure = UnsureReason::kOrderNotFound;
  k.collected_ns = 200;
  k.files = {
      {"core0_instr_log.dump", 0, false, FileState::kFiltered, std::nullopt, "", std::nullopt, ""}};
  return k;
}

CollectionRecord Collection() {
  CollectionRecord c;
  c.pid = 42;
  c.stream = "0x5000";
  c.trigger = "rtStreamSynchronize";
  c.carried_out_by = "rtStreamSynchronize";
  c.requests = 1;
  c.start_ns = 60;
  c.duration_ns = 9;
  c.kernels = 2;
  c.settled = 2;
  c.bytes = 42;
  // These counts agree with the logs below: core0 has 3 sections for 2 kernels, which leaves 1,
  // and core1 has 2 for 2, which leaves 0.
  c.left_over = {{"core0_instr_log.dump", 1}, {"core1_ccu_log.dump", 0}};
  c.logs = {{"core0_instr_log.dump", 3, 2, 1, true}, {"core1_ccu_log.dump", 2, 2, 0, false}};
  c.launch_path = LaunchPathRecord{4, 400, 64};
  // Each entry is a pid, its launch calls and whether it has ended. The entry with pid 0 checks
  // that zero is written as a number and not dropped as if absent.
  c.descendants = {{77, 3, false}, {0, 1, true}};
  return c;
}

// The counterpart with nothing to report: the unset stream becomes null, and left_over and logs
// are still written as {} and [], but empty descendants leave no key.
CollectionRecord DeviceCollection() {
  CollectionRecord c;
  c.pid = 42;
  c.trigger = "SIGUSR1";
  c.carried_out_by = "rtDeviceSynchronize";
  c.requests = 2;
  c.start_ns = 61;
  // Zero samples are still a present launch path, so the line carries the object with its zeros.
  c.launch_path = LaunchPathRecord{0, 0, 64};
  return c;
}

EndRecord End() {
  EndRecord e;
  e.pid = 42;
  e.trigger = "unload";
  e.time_ns = 80;
  e.uncollected = 2;
  // The launches of the two entries add up to the uncollected count, 1 + 1 = 2. The second entry
  // has no kernel name and is written with null, so it stays apart from the named one on the same
  // stream.
  e.uncollected_by =
      std::vector<UncollectedRecord>{{"0x5000", "add_custom", 1}, {"0x5000", std::nullopt, 1}};
  e.launch_path = LaunchPathRecord{4, 400, 64};
  return e;
}

// clang-format off
const Stored kStored[] = {
    {"run", R"({"type":"run","pid":42,"host":"testhost","start_ns":1767323045006000000,)"
            R"("start":"2026-01-02T03:04:05.006Z","argv":["./host","kernels.o"],"version":"0.1.0",)"
            R"("section_order":"auto","settings":{"log_level":2,"data_path":"/d",)"
            R"("camodel_log_path":"/c","section_order":"auto","manifest":true,)"
            R"("selection":{"kernel_filter":"regex:^add","launch_skip":1}},)"
            R"("environment":{"VORKEL_LOG_LEVEL":"2","VORKEL_MANIFEST":"1"}})",
     Run()},
    {"binary", R"({"type":"binary","pid":42,"file":"object_0.o","path":"/d/object_0.o",)"
               R"("size":64,"handle":"0x7e570010","api":"rtDevBinaryRegister"})",
     BinaryRecord{42, "object_0.o", "/d/object_0.o", 64, "0x7e570010", "rtDevBinaryRegister"}},
    {"binary_without_handle",
     R"({"type":"binary","pid":42,"file":"object_1.o","path":"/d/object_1.o",)"
     R"("size":0,"handle":null,"api":"rtRegisterAllKernel"})",
     BinaryRecord{42, "object_1.o", "/d/object_1.o", 0, std::nullopt, "rtRegisterAllKernel"}},
    {"sync", R"({"type":"sync","pid":42,"api":"rtStreamSynchronize","stream":"0x5000",)"
             R"("start_ns":50,"duration_ns":7,"result":0})",
     SyncRecord{42, "rtStreamSynchronize", "0x5000", 50, 7, 0}},
    {"device_sync", R"({"type":"sync","pid":42,"api":"rtDeviceSynchronize","stream":null,)"
                    R"("start_ns":50,"duration_ns":7,"result":-1})",
     SyncRecord{42, "rtDeviceSynchronize", std::nullopt, 50, 7, -1}},
    {"kernel_collected",
     R"({"type":"kernel","pid":42,"dir":"add_custom_0","kernel":"add_custom","launch":0,)"
     R"("sequence":0,"stream":"0x5000","api":"rtKernelLaunch","status":"collected",)"
     R"("stub":"0x1234","block_dim":8,"start_ns":100,"duration_ns":20,)"
     R"("collected_by":"rtStreamSynchronize","collected_ns":200,"files":[)"
     R"({"name":"core0_instr_log.dump","bytes":21,"marker":true,"state":"written",)"
     R"("hash":"0123456789abcdef"},)"
     R"({"name":"core1_ccu_log.dump","bytes":0,"marker":false,"state":"dropped",)"
     R"("cause":"file_system_full"},)"
     R"({"name":"core2_icache_log.dump","bytes":0,"marker":false,"state":"empty"}]})",
     Collected()},
    {"kernel_unnamed",
     R"({"type":"kernel","pid":42,"dir":"unnamed-launch-0.pid42","instead_of":"unnamed-launch-0",)"
     R"("kernel":null,"launch":null,"sequence":3,"stream":"0x0","api":null,"status":"unnamed",)"
     R"("handle":"0x7e57","tiling_key":7,"collected_by":"unload",)"
     R"("unsure":"concurrent_launches","collected_ns":300,"descendants":[0,77],"files":[)"
     R"({"name":"core0_instr_log.dump","bytes":21,"marker":true,"state":"written",)"
     R"("file":"core0_instr_log.dump.zst","stored":30}]})",
     Unnamed()},
    {"kernel_filtered",
     R"({"type":"kernel","pid":42,"dir":"mul_1","kernel":"mul","launch":1,"sequence":1,)"
     R"("stream":"0x5000","api":"rtKernelLaunch","status":"filtered","filtered_by":"launch_skip",)"
     R"("stub":"0x1234","collected_by":"rtStreamSynchronize","unsure":"order_not_found",)"
     R"("collected_ns":200,"files":[)"
     R"({"name":"core0_instr_log.dump","bytes":0,"marker":false,"state":"filtered"}]})",
     Filtered()},
    {"collection",
     R"({"type":"collection","pid":42,"stream":"0x5000","trigger":"rtStreamSynchronize",)"
     R"("carried_out_by":"rtStreamSynchronize","requests":1,"start_ns":60,"duration_ns":9,)"
     R"("kernels":2,"settled":2,"bytes":42,)"
     R"("left_over":{"core0_instr_log.dump":1,"core1_ccu_log.dump":0},"logs":[)"
     R"({"name":"core0_instr_log.dump","sections":3,"kernels":2,"left_over":1,"emptied":true},)"
     R"({"name":"core1_ccu_log.dump","sections":2,"kernels":2,"left_over":0,"emptied":false}],)"
     R"("launch_path":{"sampled":4,"sampled_ns":400,"one_in":64},)"
     R"("descendants":[{"pid":77,"launch_calls":3,"ended":false},)"
     R"({"pid":0,"launch_calls":1,"ended":true}]})",
     Collection()},
    {"collection_of_the_device",
     R"({"type":"collection","pid":42,"stream":null,"trigger":"SIGUSR1",)"
     R"("carried_out_by":"rtDeviceSynchronize","requests":2,"start_ns":61,"duration_ns":0,)"
     R"("kernels":0,"settled":0,"bytes":0,"left_over":{},"logs":[],)"
     R"("launch_path":{"sampled":0,"sampled_ns":0,"one_in":64}})",
     DeviceCollection()},
    {"order", R"({"type":"order","pid":42,"order":"stream","found_by":"rtStreamSynchronize",)"
              R"("time_ns":70})",
     OrderRecord{42, "stream", "rtStreamSynchronize", 70}},
    {"end", R"({"type":"end","pid":42,"trigger":"unload","time_ns":80,"uncollected":2,)"
            R"("uncollected_by":[{"stream":"0x5000","kernel":"add_custom","launches":1},)"
            R"({"stream":"0x5000","kernel":null,"launches":1}],)"
            R"("launch_path":{"sampled":4,"sampled_ns":400,"one_in":64}})",
     End()},
    {"unwritten_waiting",
     R"({"type":"unwritten","pid":42,"cause":"file_size_limit","reason":"File too large",)"
     R"("since_ns":90,"until_ns":null,"waiting":3,"left_out":0})",
     UnwrittenRecord{42, Cause::kFileSizeLimit, "File too large", 90, std::nullopt, 3, 0}},
    {"unwritten_resumed",
     R"({"type":"unwritten","pid":42,"cause":null,"reason":"Input/output error",)"
     R"("since_ns":90,"until_ns":95,"waiting":3,"left_out":1})",
     UnwrittenRecord{42, std::nullopt, "Input/output error", 90, 95, 3, 1}},
};
// clang-format on

class StoredLine : public testing::TestWithParam<Stored> {};

// The launcher parses with the JSON library's plain object (its members sorted), the writer
// keeps them in order: both read a stored line as the record it holds.
TEST_P(StoredLine, DecodesToTheRecordItHolds) {
  const Stored& s = GetParam();
  EXPECT_EQ(Decode(nlohmann::json::parse(s.line)), s.record);
  // Decode is a template on the JSON type, so this instantiates and runs the decoders a second
  // time, on the ordered object.
  EXPECT_EQ(Decode(Json::parse(s.line)), s.record);
}

// Compares text, not parsed values, so the order of keys, null against a key left out, and spacing
// all count.
TEST_P(StoredLine, IsWhatTheRecordEncodesTo) {
  const Stored& s = GetParam();
  EXPECT_EQ(LineOf(s.record), s.line + "\n");
}

// Does not look at the stored text. After a deliberate change of format the two tests above fail
// until the table is updated, while this one still tells whether encoder and decoder agree.
TEST_P(StoredLine, ReadsBackAsTheRecordWritten) {
  const Stored& s = GetParam();
  EXPECT_EQ(Decode(nlohmann::json::parse(LineOf(s.record))), s.record);
}

// Each of the 14 rows runs through the three tests above, 42 in all; a row added to kStored is
// picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Records, StoredLine, testing::ValuesIn(kStored),
                         [](const testing::TestParamInfo<Stored>& row) {
                           return std::string(row.param.name);
                         });

// Every word reads back as what it was written for, and no two share a text.
template <typename E>
void ExpectWordsReadBack() {
  std::vector<std::string> texts;
  // Goes by the vocabulary's own table, so a word added there is covered at once.
  for (const Word<E>& word : Vocabulary<E>::kWords) {
    EXPECT_EQ(Parse<E>(Text(word.value)), word.value) << word.text;
    texts.push_back(word.text);
  }
  // adjacent_find compares neighbours only, so the sort must come first: "a", "b", "a" would
  // otherwise pass as free of duplicates.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end());
  EXPECT_EQ(Parse<E>("no_such_word"), std::nullopt);
  EXPECT_EQ(Parse<E>(""), std::nullopt);
}

// A new enum with a vocabulary needs a line of its own here; nothing collects them automatically.
TEST(Parse, EveryWordReadsBackAsItsValue) {
  ExpectWordsReadBack<RecordType>();
  ExpectWordsReadBack<LaunchStatus>();
  ExpectWordsReadBack<FileState>();
  ExpectWordsReadBack<Cause>();
  ExpectWordsReadBack<UnsureReason>();
  ExpectWordsReadBack<FilteredBy>();
  ExpectWordsReadBack<SectionOrder>();
}

TEST(KnownFormat, TodaysFormatAndARunRecordWithoutOneAreKnown) {
  EXPECT_TRUE(KnownFormat(kFormat));
  // The empty text is what DecodeRun gives for a run record without a version, so such a record
  // counts as known.
  EXPECT_TRUE(KnownFormat(""));
  EXPECT_FALSE(KnownFormat("0.2.0"));
  EXPECT_FALSE(KnownFormat("1"));
}

// A version that is not text is no format this reader knows either.
TEST(DecodeRun, AVersionThatIsNoTextIsNoKnownFormat) {
  // A number as version must not decode to the empty text, as a missing one does, because the
  // empty text is a known format and the record would then be accepted.
  EXPECT_FALSE(
      KnownFormat(DecodeRun(nlohmann::json::parse(R"({"type":"run","version":2})")).version));
  EXPECT_EQ(DecodeRun(nlohmann::json::parse(R"({"type":"run"})")).version, "");
}

// A member of the wrong type counts as missing; nothing throws.
TEST(DecodeKernel, MembersOfTheWrongTypeCountAsMissing) {
  // Each member is wrong in its own way: a number for text, a negative launch, digits in quotes,
  // and a status that is text but not one of the words. The files array also mixes a bare number
  // with an object.
  const KernelRecord k = DecodeKernel(nlohmann::json::parse(
      R"({"type":"kernel","dir":7,"kernel":1,"launch":-1,"sequence":"3","status":"given_up",)"
      R"("files":[1,{"name":"core0_instr_log.dump","bytes":"9","marker":"no","state":3}]})"));
  EXPECT_EQ(k.dir, "");
  EXPECT_EQ(k.kernel, std::nullopt);
  EXPECT_EQ(k.launch, std::nullopt);
  EXPECT_EQ(k.sequence, std::nullopt);
  EXPECT_EQ(k.status, std::nullopt);
  // The bare 1 is skipped and the object kept, although all its members but the name are unusable.
  ASSERT_EQ(k.files.size(), 1u);
  // The byte count has no empty state, so an unusable one falls back to 0, whereas marker and
  // state become nullopt.
  EXPECT_EQ(k.files[0].bytes, 0u);
  EXPECT_EQ(k.files[0].marker, std::nullopt);
  EXPECT_EQ(k.files[0].state, std::nullopt);
  // A document that is not an object at all gives a default record instead of an exception.
  EXPECT_EQ(DecodeKernel(nlohmann::json::parse("[1]")), KernelRecord());
}

TEST(WriteFailureCause, TheDataDirectorysOwnCausesHaveAWord) {
  EXPECT_EQ(WriteFailureCause(ENOSPC), Cause::kFileSystemFull);
  EXPECT_EQ(WriteFailureCause(EDQUOT), Cause::kFileSystemFull);
  EXPECT_EQ(WriteFailureCause(EFBIG), Cause::kFileSizeLimit);
  // An error without a word gives no cause. The unwritten_resumed row above shows how that is
  // stored: cause is null and the reason text alone tells of the input/output error.
  EXPECT_EQ(WriteFailureCause(EIO), std::nullopt);
}

}  // namespace
}  // namespace vorkel::manifest
