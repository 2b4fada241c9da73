// The messaging functions: SendMail over SMTP with the host's mail settings, Slack and Teams
// web hooks, SMS through Twilio's REST API and Telegram through the host's hook. Each returns
// true or false and never ends the run.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "nakku/url.h"
#include "skrivo/api/http/http_exchange.h"
#include "skrivo/api/http/service_endpoints.h"
#include "skrivo/api/local/local_files.h"
#include "skrivo/api/messaging/mail_message.h"
#include "skrivo/api/messaging/messaging.h"
#include "skrivo/api/messaging/smtp_client.h"
#include "skrivo/engine/script_run.h"
#include "skrivo/host/arg_utils.h"

namespace skrivo::api::messaging {
namespace {

// The mode word, whatever its letter case; any other word sends in plain text.
SmtpTLS TLSModeOf(std::string_view word) {
  std::string w(word);
  std::transform(w.begin(), w.end(), w.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (w == "implicit") return SmtpTLS::kImplicit;
  if (w == "starttls") return SmtpTLS::kStartTLS;
  if (w == "opportunistic") return SmtpTLS::kOpportunistic;
  return SmtpTLS::kNone;
}

std::string LocalHostName() {
  char buf[256] = {};
  // One byte of the zeroed buffer is kept back as the terminator. The name serves as the HELO name
  // when the settings give none.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

bool IsBlank(std::string_view s) {
  // An empty text counts as blank, since all_of is true for no characters.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// Parses the sender and the semicolon-separated recipients, then copies the other fields over. The
// first address that fails to parse fails the whole message, so a returned message has at least
// one recipient.
base::Result<MailMessage> buildMailMessage(const SMTPConfig& cfg, const std::string& from,
                                           const std::string& to, const std::string& subject,
                                           const std::string& body, const std::string& attachment) {
  MailMessage m;
  // A From of blanks only falls back to the configured sender, which must pass the same parser.
  auto sender = ParseMailAddress(IsBlank(from) ? cfg.From : from);
  if (!sender) return base::Fail(base::Error::Wrap(sender.error(), "invalid From address: "));
  m.from = std::move(*sender);
  std::string_view rest = to;
  for (;;) {
    const size_t semi = rest.find(';');
    auto addr = ParseMailAddress(rest.substr(0, semi));
    if (!addr) return base::Fail(base::Error::Wrap(addr.error(), "invalid To address: "));
    m.to.push_back(std::move(*addr));
    if (semi == std::string_view::npos) break;
    rest = rest.substr(semi + 1);
  }
  m.subject = subject;
  m.body = body;
  m.attachment_path = attachment;
  return m;
}

// Only gathers settings and opens no connection. The port is checked before it is narrowed to int,
// so an oversized value is reported and not cut down.
base::Result<SmtpSettings> buildMailClient(const SMTPConfig& cfg) {
  if (cfg.Port < 1 || cfg.Port > 65535)
    return base::Fail(base::Errorf("could not create SMTP client: invalid port {}", cfg.Port));
  SmtpSettings s;
  s.host = cfg.Host;
  s.port = static_cast<int>(cfg.Port);
  s.user = cfg.User;
  s.password = cfg.Password;
  s.helo = cfg.CustomHelo.empty() ? LocalHostName() : cfg.CustomHelo;
  s.tls = TLSModeOf(cfg.TLSMode);
  s.extra_ca_file = http::SMTPExtraCAFile();
  return s;
}

// The reply as received. Post passes no judgement on the status; each caller decides what counts
// as success.
struct Posted {
  int status = 0;
  std::string body;
};

// One POST; the reply's body is read whole.
base::Result<Posted> Post(const std::string& url, http::HeaderList headers, std::string body,
                          std::chrono::milliseconds timeout, const Runtime* rt) {
  // The transport is new for each call, so calls share no connection through it. The cancelled
  // callback keeps the bare runtime pointer, which must stay valid until the exchange is over.
  http::HttpRequestSpec spec;
  spec.method = "POST";
  spec.url = url;
  spec.headers = std::move(headers);
  spec.body = std::move(body);
  spec.timeout = timeout;
  spec.cancelled = [rt] { return rt->Interrupted(); };
  ASSIGN_OR_RETURN(auto ex, http::HttpExchange::Start(std::make_shared<http::HttpTransport>(), spec));
  Posted out;
  out.status = ex->status();
  // The error page of a failed request is wanted too: sendSMSViaTwilio takes the reason for a
  // refusal from it.
  ASSIGN_OR_RETURN(out.body, ex->ReadAll());
  return out;
}

// Holds what the messaging functions share: the run, for logging, settings and the deadline, and
// the runtime, for its interrupt state. The public methods open a TraceScope first, so the closing
// trace line comes on early returns as well, and they turn failures into an error log line and
// false.
class Messaging {
 public:
  Messaging(engine::ScriptRun& se, const Runtime* rt) : se_(se), rt_(rt) {}

  bool sendMailViaSMTP(const std::string& from, const std::string& to, const std::string& subject,
                       const std::string& body, const std::string& attachment) {
    // The trace line carries the addresses and the subject but not the body or the attachment
    // path.
    local::TraceScope trace(se_, "SendMail",
                            fmt::format("sending email from: {}, to: {}, subject: {}", from, to, subject),
                            "email send function [done]");
    // The host may leave this callback unset, and calling an empty one would throw. The missing
    // callback is therefore turned into an ordinary error that takes the same path as a failed
    // lookup. The settings are asked for at each send and not kept.
    auto cfg = se_.cfg().GetSMTPConfig
                   ? se_.cfg().GetSMTPConfig()
                   : base::Result<SMTPConfig>(base::Fail(base::Error("SMTP not configured")));
    if (!cfg) {
      se_.logError("SendMail", "could not retrieve SMTP config: " + cfg.error().message());
      return false;
    }
    auto sent = Send(*cfg, from, to, subject, body, attachment);
    if (!sent) {
      se_.logError("SendMail", sent.error().message());
      return false;
    }
    se_.logDebug("SendMail", "email sent");
    return true;
  }

  bool sendToSlackWebHook(const std::string& url, const std::string& text, const std::string& user,
                          const std::string& icon) {
    local::TraceScope trace(se_, "SendToSlackWebHook", fmt::format("sending message from {} to Slack", user),
                            "slack messaging func [done]");
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    // Empty values are left out of the payload altogether, so the web hook's own name and icon
    // apply unless the script names others.
    if (!user.empty()) payload["username"] = user;
    if (!icon.empty()) payload["icon_emoji"] = icon;
    if (!text.empty()) payload["text"] = text;
    // The time limit is a fixed 60 seconds here and not TimeLeft; an interrupted run is still
    // signalled through the callback Post sets up.
    auto reply = Post(url, {{"Content-Type", "application/json; charset=utf-8"}}, payload.dump(),
                      std::chrono::seconds(60), rt_);
    if (!reply) {
      se_.logError("SendToSlackWebHook", "failed to send message to Slack: " + reply.error().message());
      return false;
    }
    // Success is judged by the body alone, which must be exactly "ok"; the status is not looked
    // at.
    if (reply->body != "ok") {
      se_.logError("SendToSlackWebHook", "failed to send message to Slack: response body is not'ok'");
      return false;
    }
    se_.logDebug("SendToSlackWebHook", "message sent to Slack");
    return true;
  }

  bool sendSMSViaTwilio(const std::string& sid, const std::string& token, const std::string& from,
                        const std::string& to, const std::string& message) {
    local::TraceScope trace(se_, "SendSMSViaTwilio",
                            fmt::format("sending SMS from {} to {} via Twilio", from, to),
                            "SMS send function [done]");
    // The account id is escaped: it must not steer the request to another path.
    const std::string url = http::ServiceBaseURL(http::kTwilioAPI) + "/2010-04-01/Accounts/" +
                            nakku::PercentEncode(sid) + "/Messages.json";
    // Each value is escaped by itself, as a bare & would start another field and a bare + means a
    // space in a form, which would spoil a number such as +1555.
    const std::string form = "Body=" + nakku::PercentEncode(message) + "&From=" + nakku::PercentEncode(from) +
                             "&To=" + nakku::PercentEncode(to);
    http::HeaderList headers = {{"Authorization", "Basic " + base::Base64StdEncode(sid + ":" + token)},
                                {"Content-Type", "application/x-www-form-urlencoded"}};
    // The form is sent even when the run's time is nearly up, as TimeLeft gives at least one
    // millisecond.
    auto reply = Post(url, std::move(headers), form, TimeLeft(), rt_);
    if (!reply) {
      se_.logError("SendSMSViaTwilio", "failed to send SMS: " + reply.error().message());
      return false;
    }
    // Any 2xx status counts as sent, and the reply's body is then not read as JSON at all.
    if (reply->status >= 200 && reply->status <= 299) {
      se_.logDebug("SendSMSViaTwilio", "SMS sent");
      return true;
    }
    // With exceptions switched off, broken JSON gives a discarded value, which is not an object.
    const auto err = nlohmann::json::parse(reply->body, nullptr, false);
    // The order of the tests matters: value throws on anything but an object, and a missing field
    // yields null, which fails the type test. Only then are the const lookups below valid, as they
    // need the key to exist. A reply {"message":"no","code":5} logs "Twilio API error: no (code:
    // 5)".
    if (err.is_object() && err.value("message", nlohmann::json()).is_string() &&
        err.value("code", nlohmann::json()).is_number_integer()) {
      se_.logError("SendSMSViaTwilio",
                   fmt::format("Twilio API error: {} (code: {})", err["message"].get<std::string>(),
                               err["code"].get<int64_t>()));
    } else {
      // Reached for broken JSON and for valid JSON without the two fields. The status is logged as
      // the only solid clue: an HTML page sent with 500 logs "invalid JSON, status code: 500".
      se_.logError("SendSMSViaTwilio",
                   fmt::format("failed to parse error response: {}, status code: {}",
                               err.is_discarded() ? "invalid JSON" : "unexpected fields", reply->status));
    }
    return false;
  }

  bool notifyViaTelegramBot(const std::string& message) {
    local::TraceScope trace(se_, "NotifyViaTelegramBot", "sending message via Telegram bot",
                            "Telegram bot send function [done]");
    // The delivery itself is the host's work. As with the SMTP settings, an unset callback becomes
    // an ordinary error, so the script gets false.
    base::Status st = se_.cfg().OnTelegramNotify
                          ? se_.cfg().OnTelegramNotify(message)
                          : base::Status(base::Fail(base::Error("Telegram notifications not configured")));
    if (!st) {
      se_.logError("NotifyViaTelegramBot",
                   "failed to send message via Telegram bot: " + st.error().message());
      return false;
    }
    se_.logDebug("NotifyViaTelegramBot", "message sent via Telegram bot");
    return true;
  }

  bool sendToTeamsWebHook(const std::string& url, const std::string& text) {
    local::TraceScope trace(se_, "SendToTeamsWebHook", "sending message to Microsoft Teams webhook",
                            "Teams webhook send function [done]");
    // A list of pairs that each begin with a string becomes a JSON object, here {"text": "..."},
    // and not an array.
    const nlohmann::json payload = {{"text", text}};
    auto reply = Post(url, {{"Content-Type", "application/json"}}, payload.dump(), TimeLeft(), rt_);
    if (!reply) {
      se_.logError("SendToTeamsWebHook", "failed to post to Teams webhook: " + reply.error().message());
      return false;
    }
    // Unlike the Slack function, this one goes by the status and ignores the body.
    if (reply->status < 200 || reply->status > 299) {
      se_.logError("SendToTeamsWebHook", fmt::format("Teams webhook returned status: {}", reply->status));
      return false;
    }
    se_.logDebug("SendToTeamsWebHook", "message sent to Microsoft Teams webhook");
    return true;
  }

 private:
  // Builds everything before going to the network: a bad address, an unreadable attachment or a
  // wrong port returns early and no mail is sent. Those errors keep their own texts; only a
  // failure of SendSmtp gets the prefix "failed to send email: ".
  base::Status Send(const SMTPConfig& cfg, const std::string& from, const std::string& to,
                    const std::string& subject, const std::string& body, const std::string& attachment) {
    ASSIGN_OR_RETURN(MailMessage m, buildMailMessage(cfg, from, to, subject, body, attachment));
    ASSIGN_OR_RETURN(std::string data, RenderMailMessage(m));
    ASSIGN_OR_RETURN(SmtpSettings s, buildMailClient(cfg));
    std::vector<std::string> rcpts;
    // The SMTP envelope takes bare addresses; the display names appear only in the headers of
    // data.
    for (const MailAddress& a : m.to) rcpts.push_back(a.addr);
    auto sent = SendSmtp(s, m.from.addr, rcpts, data);
    if (!sent) return base::Fail(base::Error::Wrap(sent.error(), "failed to send email: "));
    return base::Ok();
  }

  // Requests without a time-out of their own end with the run (the deadline, a little later,
  // is the backstop).
  std::chrono::milliseconds TimeLeft() const {
    using namespace std::chrono;
    // The extra second lets the run's own end come first. With the deadline 5 s ahead this gives
    // 6000 ms; 3 s past it, the result is -2000 ms, which the next line raises to 1 so that the
    // time-out stays positive.
    const auto left = duration_cast<milliseconds>(se_.deadline() + seconds(1) - system_clock::now());
    return std::max(left, milliseconds(1));
  }

  // Neither the run nor the runtime is owned; both must outlive the installed functions.
  engine::ScriptRun& se_;
  const Runtime* rt_;
};
}  // namespace

// Makes one Messaging object and puts its methods into the global scope. Each function holds a
// shared pointer to it, so it lives as long as any of them does.
void InstallCommunicationFuncs(Runtime& rt, engine::ScriptRun& run) {
  auto m = std::make_shared<Messaging>(run, &rt);
  // The attachment is the one argument read with optionalString, so scripts may leave it out; its
  // empty text means no attachment to RenderMailMessage.
  rt.SetGlobal("SendMail", HostValue::Function([m](Args& a) {
                 return HostValue(
                     m->sendMailViaSMTP(a.Text(0), a.Text(1), a.Text(2), a.Text(3), optionalString(a, 4)));
               }));
  // User and icon are optional, and their empty texts drop the matching payload fields.
  rt.SetGlobal("SendToSlackWebHook", HostValue::Function([m](Args& a) {
                 return HostValue(
                     m->sendToSlackWebHook(a.Text(0), a.Text(1), optionalString(a, 2), optionalString(a, 3)));
               }));
  rt.SetGlobal("SendSMSViaTwilio", HostValue::Function([m](Args& a) {
                 return HostValue(m->sendSMSViaTwilio(a.Text(0), a.Text(1), a.Text(2), a.Text(3), a.Text(4)));
               }));
  rt.SetGlobal("NotifyViaTelegramBot",
               HostValue::Function([m](Args& a) { return HostValue(m->notifyViaTelegramBot(a.Text(0))); }));
  rt.SetGlobal("SendToTeamsWebHook", HostValue::Function([m](Args& a) {
                 return HostValue(m->sendToTeamsWebHook(a.Text(0), a.Text(1)));
               }));
}

}  // namespace skrivo::api::messaging
