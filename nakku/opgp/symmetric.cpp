/*
 * Encrypts and decrypts OpenPGP messages with a passphrase alone, streaming from a caller's source
 * function to a caller's sink function. Each operation sets up its own Streams and Handles, lets
 * librnp run and call back for data, then finishes the output. Errors from the source or sink are
 * stored in Streams and preferred over the library's code. Decryption also requires intact
 * integrity protection before it reports success.
 */
#include "nakku/opgp/symmetric.h"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstring>
#include <string>

#include "nakku/opgp/rnp_util.h"

namespace nakku::opgp {
namespace {

// The callbacks' state: the caller's functions and the first failure they reported, which is
// a better message than the library's generic read or write error.
struct Streams {
  // Pointers to the caller's functions, which must stay alive for the whole operation.
  const StreamSource* source;
  const StreamSink* sink;
  base::Error source_err;
  base::Error sink_err;
};

bool ReadCallback(void* ctx, void* buf, size_t len, size_t* read) {
  auto* s = static_cast<Streams*>(ctx);
  auto n = (*s->source)(std::span<uint8_t>(static_cast<uint8_t*>(buf), len));
  if (!n) {
    // The callback can only answer false, so the reason is stored here for StreamOr to pick up.
    s->source_err = n.error();
    return false;
  }
  *read = *n;
  return true;
}

bool WriteCallback(void* ctx, const void* buf, size_t len) {
  auto* s = static_cast<Streams*>(ctx);
  auto st = (*s->sink)(std::span<const uint8_t>(static_cast<const uint8_t*>(buf), len));
  if (!st) {
    s->sink_err = st.error();
    return false;
  }
  return true;
}

// Owns the library handles of one operation.
struct Handles {
  rnp_ffi_t ffi = nullptr;
  rnp_input_t input = nullptr;
  rnp_output_t output = nullptr;
  // CloseOutput sets output to null after freeing it, so a finished output is skipped here.
  ~Handles() {
    if (input) rnp_input_destroy(input);
    if (output) rnp_output_destroy(output);
    if (ffi) rnp_ffi_destroy(ffi);
  }
};

base::Status OpenHandles(Handles& h, Streams& streams) {
  if (auto rc = rnp_ffi_create(&h.ffi, "GPG", "GPG"); rc != RNP_SUCCESS)
    return base::Fail(RnpError("ffi", rc));
  if (auto rc = rnp_input_from_callback(&h.input, ReadCallback, nullptr, &streams); rc != RNP_SUCCESS)
    return base::Fail(RnpError("input", rc));
  if (auto rc = rnp_output_to_callback(&h.output, WriteCallback, nullptr, &streams); rc != RNP_SUCCESS)
    return base::Fail(RnpError("output", rc));
  return base::Ok();
}

// Flushes and closes the output: the library buffers, so a sink failure may show only here.
base::Status CloseOutput(Handles& h, const Streams& s) {
  rnp_result_t rc = rnp_output_finish(h.output);
  rnp_output_destroy(h.output);
  h.output = nullptr;
  // Checked before rc, because a failed sink usually makes the finish fail as well and its own
  // error says more.
  if (!s.sink_err.ok()) return base::Fail(s.sink_err);
  if (rc != RNP_SUCCESS) return base::Fail(RnpError("finish", rc));
  return base::Ok();
}

// The failure of a stream callback when there was one, else the library's.
base::Error StreamOr(const Streams& s, base::Error lib) {
  if (!s.source_err.ok()) return s.source_err;
  if (!s.sink_err.ok()) return s.sink_err;
  return lib;
}

struct PassState {
  std::string passphrase;
  int asked = 0;
};

// Gives the pass phrase once; a second request means it opened nothing.
bool PassProvider(rnp_ffi_t, void* ctx, rnp_key_handle_t key, const char*, char buf[], size_t buf_len) {
  auto* p = static_cast<PassState*>(ctx);
  // The first test stops a request for a key's passphrase before asked is raised, so it does not
  // use up the one answer. The first passphrase request sees asked at 0 and is served, the second
  // sees 1 and is refused, which ends the attempt.
  if (key != nullptr || p->asked++ > 0 || p->passphrase.size() + 1 > buf_len) return false;
  std::memcpy(buf, p->passphrase.c_str(), p->passphrase.size() + 1);
  return true;
}

}  // namespace

base::Status EncryptWithPassphrase(std::string_view passphrase, const StreamSource& source,
                                   const StreamSink& sink) {
  // Declared before the handles and so destroyed after them, since the library streams hold its
  // address.
  Streams streams{&source, &sink, {}, {}};
  Handles h;
  RETURN_IF_ERROR(OpenHandles(h, streams));
  rnp_op_encrypt_t op = nullptr;
  if (auto rc = rnp_op_encrypt_create(&op, h.ffi, h.input, h.output); rc != RNP_SUCCESS)
    return base::Fail(RnpError("encrypt", rc));
  // A string_view need not end in a zero byte, but the library takes a C string.
  const std::string pass(passphrase);
  // The null hash and 0 iterations leave key derivation to the library's defaults. The cipher here
  // belongs to the passphrase, and the next call sets the one for the message data.
  rnp_result_t rc = rnp_op_encrypt_add_password(op, pass.c_str(), nullptr, 0, "AES256");
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_set_cipher(op, "AES256");
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_execute(op);
  rnp_op_encrypt_destroy(op);
  if (rc != RNP_SUCCESS) return base::Fail(StreamOr(streams, RnpError("encrypt", rc)));
  return CloseOutput(h, streams);
}

base::Status DecryptWithPassphrase(std::string_view passphrase, const StreamSource& source,
                                   const StreamSink& sink) {
  Streams streams{&source, &sink, {}, {}};
  Handles h;
  RETURN_IF_ERROR(OpenHandles(h, streams));
  // The provider gets the address of pass, so it must live until the execute below is done.
  PassState pass{std::string(passphrase), 0};
  if (auto rc = rnp_ffi_set_pass_provider(h.ffi, PassProvider, &pass); rc != RNP_SUCCESS)
    return base::Fail(RnpError("pass provider", rc));
  rnp_op_verify_t op = nullptr;
  if (auto rc = rnp_op_verify_create(&op, h.ffi, h.input, h.output); rc != RNP_SUCCESS)
    return base::Fail(RnpError("decrypt", rc));
  // With this flag signatures inside the message do not decide the result, so success says nothing
  // about who wrote it.
  rnp_result_t rc = rnp_op_verify_set_flags(op, RNP_VERIFY_IGNORE_SIGS_ON_DECRYPT);
  if (rc == RNP_SUCCESS) rc = rnp_op_verify_execute(op);
  // The protection details belong to op and must be read before it is destroyed. After a failed
  // run they are not asked for, and the error of the run is returned instead.
  base::Status protection = rc == RNP_SUCCESS ? CheckProtection(op, false) : base::Ok();
  rnp_op_verify_destroy(op);
  if (rc != RNP_SUCCESS) return base::Fail(StreamOr(streams, RnpError("decrypt", rc)));
  // The sink may already have received data, so the caller must go by the returned status before
  // using it.
  RETURN_IF_ERROR(protection);
  return CloseOutput(h, streams);
}

}  // namespace nakku::opgp
