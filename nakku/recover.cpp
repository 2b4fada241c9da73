/*
 * Turns a captured exception into a base::Error by rethrowing it and letting the first matching
 * catch clause choose the conversion.
 */
#include "nakku/recover.h"

#include <fmt/format.h>

#include <string>

namespace nakku {

base::Error ConvertRecoverToError(std::exception_ptr payload) {
  // Rethrowing an empty payload is undefined; a caller's slip should not end the process.
  if (!payload) return base::Error("unknown panic");
  try {
    std::rethrow_exception(payload);
  } catch (const base::Error& e) {
    return e;
  } catch (const std::string& s) {
    return base::Error(s);
  } catch (const char* s) {
    // Building a string from a null pointer is undefined, so null becomes an empty text.
    return base::Error(s ? s : "");
  } catch (const std::exception& e) {
    return base::Error(e.what());
  } catch (int v) {
    // Handlers do not convert between number types, so each needs its own clause; a thrown float
    // or short ends in the last one.
    return base::Error(std::to_string(v));
  } catch (long v) {
    return base::Error(std::to_string(v));
  } catch (long long v) {
    return base::Error(std::to_string(v));
  } catch (unsigned v) {
    return base::Error(std::to_string(v));
  } catch (unsigned long v) {
    return base::Error(std::to_string(v));
  } catch (unsigned long long v) {
    return base::Error(std::to_string(v));
  } catch (double v) {
    // Gives "0.1" for 0.1, where std::to_string would give "0.100000".
    return base::Error(fmt::format("{}", v));
  } catch (...) {
    return base::Error("unknown panic");
  }
}

}  // namespace nakku
