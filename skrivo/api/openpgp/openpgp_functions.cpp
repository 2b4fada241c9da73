// GeneratePGPKeys, PGPEncryptFile, PGPDecryptFile, PGPSignFile and PGPVerifyFile: thin wrappers
// of the OpenPGP file operations that log and answer true or false.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "nakku/opgp/files.h"
#include "skrivo/api/local/local_files.h"
#include "skrivo/api/local/local_functions.h"
#include "skrivo/api/openpgp/openpgp.h"
#include "skrivo/engine/script_run.h"

namespace skrivo::api::openpgp {
namespace {

// Gives scripts OpenPGP key generation, encryption, decryption, signing and verification on files.
// Each script function reads its arguments by position, opens a trace scope, calls the file
// operation and hands the status to Answer, which logs it and turns it into true or false. A
// constant Texts for each function supplies the log name and the message templates along the way.
// A failed file operation therefore reaches the script as false plus an error line, not as an
// exception.
struct Texts {
  const char* fn;
  const char* entry;
  const char* exit;
  const char* done;
  const char* failed;
};

// Logs the outcome of one operation on subject and turns it into the script's answer.
HostValue Answer(engine::ScriptRun& se, const Texts& t, const std::string& subject, const base::Status& st) {
  if (!st) {
    // The failed template takes the subject and then the reason, the done template the subject
    // alone. fmt::runtime puts off the check of the template until the call, so one with more
    // placeholders than arguments throws only when it is used.
    se.logError(t.fn, fmt::format(fmt::runtime(t.failed), subject, st.error().message()));
    return false;
  }
  se.logDebug(t.fn, fmt::format(fmt::runtime(t.done), subject));
  return true;
}

// The optional last argument: an object of options; anything else is no options.
struct ScriptOptions {
  std::string passphrase;
  bool allow_unprotected = false;
  std::string algorithm;
};

ScriptOptions OptionsArg(Args& a, size_t i) {
  ScriptOptions o;
  HostValue v = a.Export(i);
  // Without a record the defaults stand: no passphrase, no algorithm name, and unprotected
  // messages not allowed.
  if (v.AsRecord() == nullptr) return o;
  if (const HostValue* p = v.Field("Passphrase"); p && p->IsText()) o.passphrase = p->AsText();
  // A field of another type is treated like an absent one: {AllowUnprotected: 'true'} holds text,
  // so the flag stays false.
  if (const HostValue* p = v.Field("AllowUnprotected"); p && p->IsBool()) o.allow_unprotected = p->AsBool();
  if (const HostValue* p = v.Field("Algorithm"); p && p->IsText()) o.algorithm = p->AsText();
  return o;
}

constexpr Texts kGenerate{"GeneratePGPKeys", "generating PGP key-pair: {}", "PGP key generation function exit [done]",
                          "PGP key-pair successfully generated: {}", "failed to generate PGP key-pair: {} [{}]"};
constexpr Texts kEncrypt{"PGPEncryptFile", "encrypting file: {}", "PGP encryption function exit [done]",
                         "file successfully encrypted: {}", "failed to encrypt file: {} [{}]"};
constexpr Texts kDecrypt{"PGPDecryptFile", "decrypting file: {}", "PGP decryption function exit [done]",
                         "file successfully decrypted: {}", "failed to decrypt file: {} [{}]"};
constexpr Texts kSign{"PGPSignFile", "signing file: {}", "PGP sign function exit [done]",
                      "file successfully signed: {}", "failed to sign file: {} [{}]"};
constexpr Texts kVerify{"PGPVerifyFile", "verifying signature for: {}", "PGP verify function exit [done]",
                        "signature verified successfully for: {}", "signature verification failed for: {} [{}]"};

// Callers must keep the result in a named local; a discarded scope would be destroyed before the
// operation has even begun.
local::TraceScope Trace(engine::ScriptRun& se, const Texts& t, const std::string& subject) {
  return local::TraceScope(se, t.fn, fmt::format(fmt::runtime(t.entry), subject), t.exit);
}

}  // namespace

HostValue GeneratePGPKeys(engine::ScriptRun& se, Args& a) {
  const std::string name = a.Text(0), folder = a.Text(1);
  const int64_t bits = a.Int(2);  // a missing size is 0, which is refused
  const ScriptOptions o = OptionsArg(a, 3);
  local::TraceScope trace = Trace(se, kGenerate, name);
  nakku::opgp::KeyOptions ko;
  ko.passphrase = o.passphrase;
  base::Status st;
  // An empty name and "rsa" both leave the default of KeyOptions in place. The comparison is
  // exact, so "RSA" is refused as unknown.
  if (o.algorithm == "curve25519") {
    ko.algorithm = nakku::opgp::KeyAlgorithm::kCurve25519;
  } else if (!o.algorithm.empty() && o.algorithm != "rsa") {
    st = base::Fail(base::Errorf("unknown key algorithm {} (rsa or curve25519)", o.algorithm));
  }
  // An unknown algorithm skips the generation but still goes through Answer, so it is logged like
  // any other failure.
  if (st) {
    // A bare narrowing could wrap a huge size into a plausible one: 4294969344, which is 2^32 +
    // 2048, would become 2048. Clamped, it becomes 2147483647.
    const int clamped = static_cast<int>(std::clamp<int64_t>(bits, INT32_MIN, INT32_MAX));
    st = nakku::opgp::GenerateKeyFiles(folder, name, clamped, ko);
  }
  return Answer(se, kGenerate, name, st);
}

HostValue PGPEncryptFile(engine::ScriptRun& se, Args& a) {
  const std::string in = a.Text(0), out = a.Text(1), key = a.Text(2);
  local::TraceScope trace = Trace(se, kEncrypt, in);
  return Answer(se, kEncrypt, in, nakku::opgp::EncryptFile(in, out, key));
}

HostValue PGPDecryptFile(engine::ScriptRun& se, Args& a) {
  const std::string in = a.Text(0), out = a.Text(1), key = a.Text(2);
  const ScriptOptions o = OptionsArg(a, 3);
  local::TraceScope trace = Trace(se, kDecrypt, in);
  // Of the options only these two count here; an Algorithm field is read but has no effect.
  nakku::opgp::DecryptOptions d{.passphrase = o.passphrase, .allow_unprotected = o.allow_unprotected};
  return Answer(se, kDecrypt, in, nakku::opgp::DecryptFile(in, out, key, d));
}

HostValue PGPSignFile(engine::ScriptRun& se, Args& a) {
  const std::string in = a.Text(0), sig = a.Text(1), pub = a.Text(2), priv = a.Text(3);
  // The public key comes before the private one, and with four texts in front the options sit at
  // index 4, not 3 as in the other functions.
  const ScriptOptions o = OptionsArg(a, 4);
  local::TraceScope trace = Trace(se, kSign, in);
  return Answer(se, kSign, in, nakku::opgp::SignFile(in, sig, pub, priv, o.passphrase));
}

HostValue PGPVerifyFile(engine::ScriptRun& se, Args& a) {
  const std::string in = a.Text(0), sig = a.Text(1), pub = a.Text(2);
  local::TraceScope trace = Trace(se, kVerify, in);
  // A signature that does not match and a file that cannot be read both answer false; only the
  // reason in the error line tells them apart.
  return Answer(se, kVerify, in, nakku::opgp::VerifyFileFrom(in, sig, pub));
}

void InstallOpenPGPFuncs(Runtime& rt, engine::ScriptRun& run) {
  // These are the names that scripts call. They repeat the fn texts above, so a renaming has to
  // change both for the log to show the called name.
  static constexpr local::NamedFn kFns[] = {
      {"GeneratePGPKeys", GeneratePGPKeys}, {"PGPEncryptFile", PGPEncryptFile},
      {"PGPDecryptFile", PGPDecryptFile},   {"PGPSignFile", PGPSignFile},
      {"PGPVerifyFile", PGPVerifyFile},
  };
  local::InstallFunctions(run, rt, kFns);
}

}  // namespace skrivo::api::openpgp
