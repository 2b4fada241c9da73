// The registered Ferrox schema: every element found by name, the services' methods in order with
// their streaming kinds, and encodings of one message per service.
#include "ferrox-lib/proto/schema.h"

#include <gtest/gtest.h>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <vector>

namespace ferrox_lib::proto {
namespace {

namespace pb = google::protobuf;
namespace fx = com::tarvoline::ferrox;

// Compares the compiled-in schema with tables written out by hand, so that a change to the proto
// file fails here until the tables are changed with it. Lookups go from a short name through Full
// to the generated pool, which Pool hands out only after registering the schema; NewByName goes
// one step further and creates an empty message from the descriptor it finds. The first three
// tests walk names, order, numbers and streaming kinds. The last two compare encoded bytes, mixing
// generated classes with messages made by name.
constexpr const char* kPackage = "com.tarvoline.ferrox";

// Declaration order fixes each message's index in the file.
const std::vector<std::string> kMessages = {
    "FileInfo", "ReadDirRequest", "ReadDirResponse", "MakeDirRequest", "MakeDirResponse", "StatRequest",
    "StatResponse", "RemoveRequest", "RemoveResponse", "RenameRequest", "RenameResponse", "OpenRequest",
    "OpenFileRequest", "OpenFileResponse", "ChmodRequest", "ChmodResponse", "ChtimesRequest", "ChtimesResponse",
    "SymlinkRequest", "SymlinkResponse", "SeekRequest", "SeekResponse", "ReadRequest", "ReadAtRequest",
    "ReadResponse", "WriteRequest", "WriteAtRequest", "WriteResponse", "CloseRequest", "CloseResponse",
    "TreeSizeRequest", "TreeSizeResponse", "WriteStreamRequest", "WriteStreamResponse", "ReadStreamRequest",
    "ReadStreamResponse", "TransferToVFSRequest", "TransferToVFSProgress", "HashFileRequest", "HashFileResponse",
    "CopyRangeRequest", "CopyRangeProgress",
    "LinkRequest", "LinkResponse", "TransferEntry", "SubmitTransferRequest", "TransferJobEvent",
    "SubmitTransferResponse", "WatchTransferRequest", "CancelTransferRequest", "CancelTransferResponse",
    "ProbeAdmissionRequest", "ProbeAdmissionResponse", "VFSHealthGrant", "VFSHealthEntry", "ReportVFSHealthRequest",
    "ReportVFSHealthResponse",
    "StrongProof", "EstablishSessionRequest", "EstablishSessionResponse", "RevokeSessionRequest",
    "RevokeSessionResponse", "PushRosterRequest", "PushRosterResponse", "ProbePermissionsRequest",
    "ProbePermissionsResponse", "RenewSessionsRequest", "RenewSessionsResponse", "OpenParallelLinkRequest",
    "OpenParallelLinkResponse", "OfferUpdateRequest", "OfferUpdateResponse", "OfferRehomeRequest",
    "OfferRehomeResponse", "CollectLogAnchorsRequest", "CollectLogAnchorsResponse", "ListPrincipalGrantsRequest",
    "PrincipalGrant", "ListPrincipalGrantsResponse"};

// One expected service method. Type names are short and get the package from Full when compared;
// the streaming flags default to false, so a plain request-and-reply method lists only its three
// strings.
struct Method {
  std::string name, input, output;
  bool client_streams = false, server_streams = false;
};

// The order of services and of methods within each is part of the expectation, since both are
// compared by index. Where two flags follow the names, the client's comes first: "true, true"
// streams both ways, "false, true" streams only the replies.
const std::vector<std::pair<std::string, std::vector<Method>>> kServices = {
    {"FerroxService",
     {{"ReadDir", "ReadDirRequest", "ReadDirResponse"},
      {"Mkdir", "MakeDirRequest", "MakeDirResponse"},
      {"MkdirAll", "MakeDirRequest", "MakeDirResponse"},
      {"Stat", "StatRequest", "StatResponse"},
      {"Lstat", "StatRequest", "StatResponse"},
      {"Rmdir", "RemoveRequest", "RemoveResponse"},
      {"RemoveAll", "RemoveRequest", "RemoveResponse"},
      {"Remove", "RemoveRequest", "RemoveResponse"},
      {"Rename", "RenameRequest", "RenameResponse"},
      {"Chmod", "ChmodRequest", "ChmodResponse"},
      {"Chtimes", "ChtimesRequest", "ChtimesResponse"},
      {"Open", "OpenRequest", "OpenFileResponse"},
      {"OpenFile", "OpenFileRequest", "OpenFileResponse"},
      {"Symlink", "SymlinkRequest", "SymlinkResponse"},
      {"Seek", "SeekRequest", "SeekResponse"},
      {"Read", "ReadRequest", "ReadResponse"},
      {"ReadAt", "ReadAtRequest", "ReadResponse"},
      {"Write", "WriteRequest", "WriteResponse"},
      {"WriteAt", "WriteAtRequest", "WriteResponse"},
      {"Close", "CloseRequest", "CloseResponse"},
      {"WriteStream", "WriteStreamRequest", "WriteStreamResponse", true, true},
      {"ReadStream", "ReadStreamRequest", "ReadStreamResponse", false, true},
      {"TreeSize", "TreeSizeRequest", "TreeSizeResponse"},
      {"TransferToVFS", "TransferToVFSRequest", "TransferToVFSProgress", false, true},
      {"HashFile", "HashFileRequest", "HashFileResponse"},
      {"CopyRange", "CopyRangeRequest", "CopyRangeProgress", false, true}}},
    {"LinkService",
     {{"Link", "LinkRequest", "LinkResponse"},
      {"SubmitTransfer", "SubmitTransferRequest", "SubmitTransferResponse"},
      {"WatchTransfer", "WatchTransferRequest", "TransferJobEvent", false, true},
      {"CancelTransfer", "CancelTransferRequest", "CancelTransferResponse"},
      {"ProbeAdmission", "ProbeAdmissionRequest", "ProbeAdmissionResponse"},
      {"ReportVFSHealth", "ReportVFSHealthRequest", "ReportVFSHealthResponse"}}},
    {"SessionService",
     {{"EstablishSession", "EstablishSessionRequest", "EstablishSessionResponse"},
      {"RevokeSession", "RevokeSessionRequest", "RevokeSessionResponse"},
      {"PushRoster", "PushRosterRequest", "PushRosterResponse"},
      {"ProbePermissions", "ProbePermissionsRequest", "ProbePermissionsResponse"},
      {"RenewSessions", "RenewSessionsRequest", "RenewSessionsResponse"},
      {"OpenParallelLink", "OpenParallelLinkRequest", "OpenParallelLinkResponse"},
      {"OfferUpdate", "OfferUpdateRequest", "OfferUpdateResponse"},
      {"OfferRehome", "OfferRehomeRequest", "OfferRehomeResponse"},
      {"CollectLogAnchors", "CollectLogAnchorsRequest", "CollectLogAnchorsResponse"},
      {"ListPrincipalGrants", "ListPrincipalGrantsRequest", "ListPrincipalGrantsResponse"}}}};

// Also serves for fields, as the name may itself contain a dot: "FileInfo.mod_time" becomes
// "com.tarvoline.ferrox.FileInfo.mod_time".
std::string Full(const std::string& name) { return std::string(kPackage) + "." + name; }

// Registers on each call, so no test depends on another having run before it.
const pb::DescriptorPool* Pool() {
  RegisterSchema();
  return pb::DescriptorPool::generated_pool();
}

// A fresh instance of a registered message type found by its full name only.
std::unique_ptr<pb::Message> NewByName(const std::string& name) {
  // An unknown name gives null, which callers must check before using the result.
  const pb::Descriptor* d = Pool()->FindMessageTypeByName(Full(name));
  if (d == nullptr) return nullptr;
  // The factory keeps ownership of the prototype, so it must not be deleted; New makes a separate
  // object, which the caller owns.
  const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
  return std::unique_ptr<pb::Message>(proto->New());
}

TEST(FerroxSchema, TheFileAndEveryMessageAreFoundByName) {
  const pb::FileDescriptor* file = RegisterSchema();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(RegisterSchema(), file);  // once per process
  EXPECT_EQ(Pool()->FindFileByName(kSchemaFile), file);
  EXPECT_EQ(file->package(), kPackage);
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  // Both counts are needed: the loop below visits only the names in the table, so a message added
  // to the schema alone would otherwise go unnoticed.
  ASSERT_EQ(file->message_type_count(), 79);
  ASSERT_EQ(kMessages.size(), 79u);
  for (size_t i = 0; i < kMessages.size(); ++i) {
    const pb::Descriptor* d = Pool()->FindMessageTypeByName(Full(kMessages[i]));
    ASSERT_NE(d, nullptr) << kMessages[i];
    // Moving a message within the proto file fails here, even though its encoding stays the same.
    EXPECT_EQ(d->index(), static_cast<int>(i)) << kMessages[i];
    // No count can be negative, so a sum of 0 means that all three are 0. A proto3 optional scalar
    // would fail too, because it adds a synthetic oneof.
    EXPECT_EQ(d->nested_type_count() + d->enum_type_count() + d->oneof_decl_count(), 0) << kMessages[i];
    for (int f = 0; f < d->field_count(); ++f) {
      // Fields come in declaration order, so the third one must carry number 3; a retired number
      // or a reordered field fails.
      EXPECT_EQ(d->field(f)->number(), f + 1) << kMessages[i];  // no gaps
      // Only fields of message type may tell "unset" from "zero". A scalar that tracked presence
      // would be encoded even when set to zero, unlike what the encoding tests below expect.
      EXPECT_FALSE(d->field(f)->has_presence() && !d->field(f)->message_type()) << kMessages[i];
    }
    ASSERT_NE(NewByName(kMessages[i]), nullptr) << kMessages[i];
  }
  // The JSON names are derived from the field names by dropping each underscore and capitalising
  // the letter after it.
  EXPECT_EQ(Pool()->FindFieldByName(Full("FileInfo.mod_time"))->json_name(), "modTime");
  EXPECT_EQ(Pool()->FindFieldByName(Full("OpenFileResponse.file_handle"))->json_name(), "fileHandle");
}

TEST(FerroxSchema, EnumerationsKeepTheirNumbers) {
  // A value's position in its list is also its expected number, so VERIFY_SIZE, third in its list,
  // must be 2. The enumerations themselves stand in declaration order.
  const std::vector<std::pair<std::string, std::vector<std::string>>> enums = {
      {"OverwritePolicy", {"OVERWRITE_UNSPECIFIED", "OVERWRITE_NEVER", "OVERWRITE_ALWAYS"}},
      {"VerifyMode", {"VERIFY_UNSPECIFIED", "VERIFY_HASH", "VERIFY_SIZE"}},
      {"RevokeTarget",
       {"REVOKE_TARGET_UNSPECIFIED", "REVOKE_TARGET_SESS", "REVOKE_TARGET_SUB", "REVOKE_TARGET_EPOCH"}}};
  ASSERT_EQ(RegisterSchema()->enum_type_count(), 3);
  for (size_t i = 0; i < enums.size(); ++i) {
    const pb::EnumDescriptor* e = Pool()->FindEnumTypeByName(Full(enums[i].first));
    ASSERT_NE(e, nullptr) << enums[i].first;
    EXPECT_EQ(e->index(), static_cast<int>(i));
    ASSERT_EQ(e->value_count(), static_cast<int>(enums[i].second.size()));
    for (int v = 0; v < e->value_count(); ++v) {
      EXPECT_EQ(e->value(v)->name(), enums[i].second[v]);
      EXPECT_EQ(e->value(v)->number(), v);
      EXPECT_EQ(e->FindValueByName(enums[i].second[v])->number(), v);
    }
  }
  // The generated name function must agree with the descriptors checked above.
  EXPECT_EQ(fx::RevokeTarget_Name(fx::REVOKE_TARGET_EPOCH), "REVOKE_TARGET_EPOCH");
  EXPECT_EQ(Pool()->FindFieldByName(Full("TransferToVFSRequest.overwrite"))->enum_type()->name(), "OverwritePolicy");
}

TEST(FerroxSchema, ServicesListTheirMethodsInOrderWithTheirStreamingKinds) {
  ASSERT_EQ(RegisterSchema()->service_count(), 3);
  for (size_t s = 0; s < kServices.size(); ++s) {
    const auto& [name, methods] = kServices[s];
    const pb::ServiceDescriptor* svc = Pool()->FindServiceByName(Full(name));
    ASSERT_NE(svc, nullptr) << name;
    EXPECT_EQ(svc->index(), static_cast<int>(s));
    ASSERT_EQ(svc->method_count(), static_cast<int>(methods.size())) << name;
    for (size_t i = 0; i < methods.size(); ++i) {
      const pb::MethodDescriptor* m = svc->method(static_cast<int>(i));
      EXPECT_EQ(m->name(), methods[i].name);
      // Full names are compared, so a type of the same short name from another package would not
      // pass.
      EXPECT_EQ(m->input_type()->full_name(), Full(methods[i].input)) << m->name();
      EXPECT_EQ(m->output_type()->full_name(), Full(methods[i].output)) << m->name();
      EXPECT_EQ(m->client_streaming(), methods[i].client_streams) << m->name();
      EXPECT_EQ(m->server_streaming(), methods[i].server_streams) << m->name();
    }
  }
}

TEST(FerroxSchema, ZeroValuesEncodeToNothingAndSetMessagesAlways) {
  for (const auto& name : kMessages) {
    auto m = NewByName(name);
    ASSERT_NE(m, nullptr);
    // A new message has only zero values and absent submessages, and proto3 writes neither.
    EXPECT_EQ(m->SerializeAsString(), "") << name;
  }
  fx::StatResponse stat;
  EXPECT_EQ(stat.info().name(), "");  // the accessor of an absent message yields zero values
  EXPECT_EQ(stat.info().size(), 0);
  // Asking for the mutable submessage marks it present, although none of its fields is set.
  stat.mutable_info();
  // 0x0a is field 1 with a length-delimited value (1 << 3 | 2), followed by length 0. The explicit
  // size of 2 is needed because a plain literal would end at its zero byte.
  EXPECT_EQ(stat.SerializeAsString(), std::string("\x0a\x00", 2));
  fx::EstablishSessionRequest est;
  est.mutable_proof();
  // 0x2a is 5 << 3 | 2, so proof is field 5, again with length 0.
  EXPECT_EQ(est.SerializeAsString(), std::string("\x2a\x00", 2));
}

// One message of each service through its wire form and back, by name and by reflection.
TEST(FerroxSchema, OneMessagePerServiceSurvivesARoundTrip) {
  // FerroxService: an enumeration number the schema does not declare survives.
  fx::TransferToVFSRequest transfer;
  transfer.set_sess("s1");
  transfer.set_src_path("/in/a.bin");
  transfer.set_move(true);
  // The declared values end at 2. Proto3 enumerations are open, so 5 is stored as it is instead of
  // being dropped.
  transfer.set_overwrite(static_cast<fx::OverwritePolicy>(5));
  auto back = NewByName("TransferToVFSRequest");
  // The bytes come from the generated class but are parsed into a message reached by name, so the
  // checks below go through descriptors and reflection alone.
  ASSERT_TRUE(back->ParseFromString(transfer.SerializeAsString()));
  const pb::Reflection* refl = back->GetReflection();
  const pb::Descriptor* d = back->GetDescriptor();
  EXPECT_EQ(refl->GetString(*back, d->FindFieldByName("src_path")), "/in/a.bin");
  EXPECT_EQ(refl->GetEnumValue(*back, d->FindFieldByName("overwrite")), 5);
  // This field was never set, so reflection reports its zero value.
  EXPECT_EQ(refl->GetEnumValue(*back, d->FindFieldByName("verify")), fx::VERIFY_UNSPECIFIED);
  EXPECT_EQ(back->SerializeAsString(), transfer.SerializeAsString());

  // LinkService: nested lists, and flags at their zero values left out.
  fx::SubmitTransferRequest submit;
  submit.set_client_id("c");
  // Setting a plain proto3 field to zero is the same as not setting it: this line and the next add
  // no bytes to the size checked below.
  submit.set_max_delete(0);
  submit.set_dry_run(false);
  auto* e = submit.add_entries();
  e->set_name("docs");
  e->set_is_dir(true);
  fx::SubmitTransferRequest submit2;
  ASSERT_TRUE(submit2.ParseFromString(submit.SerializeAsString()));
  // Stops the test here if the entry was lost, since entries(0) below needs at least one element.
  ASSERT_EQ(submit2.entries_size(), 1);
  EXPECT_EQ(submit2.entries(0).name(), "docs");
  EXPECT_TRUE(submit2.entries(0).is_dir());
  // client_id takes a tag, a length and "c", which makes 3 bytes. The entry has a tag and a
  // length, 2 bytes, then 8 of content: 6 for name (tag, length, "docs") and 2 for is_dir. The
  // total is 13.
  EXPECT_EQ(submit.ByteSizeLong(), 3u + 2u + 8u);  // client_id, entries{name, is_dir}

  // The same values in two grant types encode alike under different names.
  fx::VFSHealthGrant g1;
  fx::PrincipalGrant g2;
  g1.set_principal_id("p");
  g1.set_granted_on(7);
  g2.set_principal_id("p");
  g2.set_granted_on(7);
  // The wire form carries field numbers and not names, so the bytes alone can't tell which of the
  // two types was sent; the reader must already know.
  EXPECT_EQ(g1.SerializeAsString(), g2.SerializeAsString());
  EXPECT_NE(g1.GetDescriptor()->full_name(), g2.GetDescriptor()->full_name());

  // SessionService: a packed list of numbers, and empty byte strings kept as elements.
  fx::ProbePermissionsResponse perms;
  perms.add_permissions(0);
  perms.add_permissions(5);
  // Field 1, length 2, then the elements 0 and 5. Unlike a single field, a repeated one keeps its
  // zeros, as dropping them would change the count.
  EXPECT_EQ(perms.SerializeAsString(), std::string("\x0a\x02\x00\x05", 4));
  fx::ProbePermissionsResponse unpacked;
  // The same list unpacked: 0x08 is field 1 as a varint (1 << 3 | 0), repeated before each
  // element. Parsers must accept both forms, whichever one the schema writes.
  ASSERT_TRUE(unpacked.ParseFromString(std::string("\x08\x00\x08\x05", 4)));
  EXPECT_EQ(unpacked.permissions_size(), 2);
  fx::PushRosterRequest roster;
  roster.add_records("");
  roster.add_records("r");
  fx::PushRosterRequest roster2;
  ASSERT_TRUE(roster2.ParseFromString(roster.SerializeAsString()));
  // A count of 2 shows that the empty record was not dropped, and makes the index below valid.
  ASSERT_EQ(roster2.records_size(), 2);
  EXPECT_EQ(roster2.records(0), "");
}

}  // namespace
}  // namespace ferrox_lib::proto
