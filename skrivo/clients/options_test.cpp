/*
 * Tests the option defaults and the path from payload text through ReadClientPayload to
 * ApplyToOptions. Together the cases pin down which options a missing key resets, which it leaves
 * alone, and what a member of the wrong type does.
 */
#include "skrivo/clients/options.h"

#include <gtest/gtest.h>

namespace skrivo::clients {
namespace {

TEST(ClientOptionsTest, Defaults) {
  ClientOptions o = DefaultClientOptions();
  EXPECT_TRUE(o.AdjustTimeOnDownload);
  EXPECT_TRUE(o.AdjustTimeOnUpload);
  EXPECT_EQ(o.VersionsToKeepLocal, 3);
  EXPECT_EQ(o.VersionsToKeepRemote, 3);
  EXPECT_EQ(o.ConnectTimeoutSeconds, 30);
  EXPECT_EQ(o.DownloadPolicy, NeverOverwrite);
  EXPECT_FALSE(o.OTFE || o.StopOnTransferError || o.VersionedDownload || o.DownloadWithTempName);
}

// The options start away from their defaults, so a reset value can be told from a kept one.
TEST(ClientOptionsTest, ApplyResetsAlwaysCopiedKeysAndKeepsTheOthers) {
  ClientOptions o;
  o.DownloadPolicy = AlwaysOverwrite;
  o.VersionsToKeepLocal = 9;
  o.OTFE = true;
  o.OTFEKey = "k";
  o.AdjustTimeOnDownload = false;
  // Empty text becomes a null payload with all fields at their defaults, so each change seen below
  // comes from ApplyToOptions.
  ApplyToOptions(ReadClientPayload(ParsePayload("")), o);
  EXPECT_EQ(o.DownloadPolicy, 0);
  // The payload count is 0, which is not positive, so 9 stays.
  EXPECT_EQ(o.VersionsToKeepLocal, 9);
  EXPECT_FALSE(o.OTFE);
  EXPECT_EQ(o.OTFEKey, "");
  EXPECT_FALSE(o.AdjustTimeOnDownload);

  // Not JSON: nothing is set, yet the always-copied options go back to zero.
  o.UploadPolicy = 3;
  ApplyToOptions(ReadClientPayload(ParsePayload("{not json")), o);
  EXPECT_EQ(o.UploadPolicy, 0);
}

TEST(ClientOptionsTest, PayloadKeys) {
  ClientOptions o;
  // Sends every shared key except adjust_time_on_upload, plus one unknown key that must do no
  // harm.
  ApplyToOptions(
      ReadClientPayload(ParsePayload(R"({"stop_on_error":true,"download_policy":2,"upload_policy":3,
      "on_download_grant_to":"bob","adjust_time_on_download":false,"download_with_temp_name":true,
      "upload_with_temp_name":true,"delete_source_after_download":true,"delete_source_after_upload":true,
      "versioned_download":true,"versioned_upload":true,"versions_to_keep_local":0,"versions_to_keep_remote":5,
      "otfe":true,"otfe_algorithm":1,"otfe_key":"pw","connect_timeout_seconds":-4,"unknown":1})")),
      o);
  EXPECT_TRUE(o.StopOnTransferError);
  EXPECT_EQ(o.DownloadPolicy, 2);
  EXPECT_EQ(o.UploadPolicy, 3);
  EXPECT_EQ(o.OnDownloadGrantTo, "bob");
  EXPECT_FALSE(o.AdjustTimeOnDownload);
  // Not in the payload, so the default true survives.
  EXPECT_TRUE(o.AdjustTimeOnUpload);
  EXPECT_TRUE(o.DownloadWithTempName && o.UploadWithTempName && o.DeleteSourceAfterDownload &&
              o.DeleteSourceAfterUpload && o.VersionedDownload && o.VersionedUpload && o.OTFE);
  EXPECT_EQ(o.VersionsToKeepLocal, 3);  // 0 keeps the current count
  EXPECT_EQ(o.VersionsToKeepRemote, 5);
  EXPECT_EQ(o.OTFEAlgorithm, 1);
  EXPECT_EQ(o.OTFEKey, "pw");
  // -4 is not positive, so the default of 30 stays.
  EXPECT_EQ(o.ConnectTimeoutSeconds, 30);
  EXPECT_TRUE(o.EncryptionOn());
  o.OTFEKey.clear();
  EXPECT_FALSE(o.EncryptionOn());  // no key, no encryption
}

TEST(ClientOptionsTest, WrongTypedMemberIsSkipped) {
  ClientPayload p =
      ReadClientPayload(ParsePayload(R"({"download_policy":"two","upload_policy":1,"otfe":1})"));
  // "two" is refused by ReadInt and the field keeps its 0, while upload_policy beside it is still
  // read.
  EXPECT_EQ(p.download_policy, 0);
  EXPECT_EQ(p.upload_policy, 1);
  // The number 1 is not a JSON boolean, so it does not switch encryption on.
  EXPECT_FALSE(p.otfe);
}

}  // namespace
}  // namespace skrivo::clients
