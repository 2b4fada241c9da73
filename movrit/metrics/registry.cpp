/*
 * Registers metrics by name, updates them without a lock and renders them as text. NewCounter and
 * NewGauge hold the mutex while Reserve checks the name and the map entry is filled, then hand out
 * a raw pointer to the metric. Updates through that pointer touch atomics only, so the mutex
 * guards the map, not the values, and Exposition may show some metrics before and others after
 * concurrent updates.
 */
#include "movrit/metrics/registry.h"

#include "scribbet/printf.h"

namespace movrit::metrics {

const base::Error ErrDuplicateMetric("duplicate metrics collector registration attempted");
const base::Error ErrInvalidMetricName("invalid metric name");

namespace {

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    const bool digit = c >= '0' && c <= '9';
    // A digit is refused in first place only: a1 passes, 1a does not.
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Help text escapes backslash and line feed.
void AppendHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void AppendFamily(std::string& out, const std::string& name, std::string_view help, std::string_view type,
                  double value) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendHelp(out, help);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
  out += name;
  out += ' ';
  scribbet::detail::AppendFloatV(out, value);
  out += '\n';
}

}  // namespace

void Counter::Add(double delta) {
  // The comparison is false for NaN too, so a NaN delta cannot spoil the sum.
  if (delta > 0) value_.fetch_add(delta, std::memory_order_relaxed);
}

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

// Called with mu_ held, so that no other thread can take the name between this check and the
// insertion. It only checks; the caller adds the entry.
base::Status Registry::Reserve(std::string_view name) {
  if (!ValidName(name))
    return base::Fail(
        base::Error::WithCause(fmt::format("invalid metric name {:?}", name), ErrInvalidMetricName));
  if (families_.contains(name)) return base::Fail(base::Wrapf(ErrDuplicateMetric, "{}: ", name));
  return base::Ok();
}

base::Result<Counter*> Registry::NewCounter(std::string_view name, std::string_view help) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(Reserve(name));
  Family& f = families_[std::string(name)];
  f.help = help;
  f.counter = std::make_unique<Counter>();
  // The metric lives on the heap and no entry is removed, so the pointer survives later
  // insertions.
  return f.counter.get();
}

base::Result<Gauge*> Registry::NewGauge(std::string_view name, std::string_view help) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(Reserve(name));
  Family& f = families_[std::string(name)];
  f.help = help;
  f.gauge = std::make_unique<Gauge>();
  return f.gauge.get();
}

std::string Registry::Exposition() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& [name, f] : families_) {
    // Counters and gauges share one set of names, so a family holds just one of the two.
    if (f.counter) AppendFamily(out, name, f.help, "counter", f.counter->Value());
    if (f.gauge) AppendFamily(out, name, f.help, "gauge", f.gauge->Value());
  }
  return out;
}

Registry& DefaultRegistry() {
  static Registry* registry = new Registry();  // never destroyed: metrics outlive static teardown
  return *registry;
}

}  // namespace movrit::metrics
