// The messaging functions against local fakes (started once for the whole binary): SMTP over
// STARTTLS, implicit TLS and plain text, and the Slack, Teams and Twilio HTTP endpoints.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "skrivo/script_table_test_util.h"
#include "skrivo/api/http/service_endpoints.h"
#include "skrivo/testing/service_fakes.h"
#include "skrivo/testing/shared_server.h"

namespace skrivo {
namespace {

using testing::ScriptTableTest;

testing::ServiceFakes& Fakes() {
  return testing::SharedServer<testing::ServiceFakes>();
}

class MessagingTest : public ScriptTableTest {
 protected:
  // The base class goes first, then the shared fakes are emptied, so that counts of mails and
  // requests cover the current test alone.
  void SetUp() override {
    ScriptTableTest::SetUp();
    Fakes().Clear();
    // The client verifies certificates, so the fakes' own one has to be trusted or the TLS cases
    // would fail in the handshake.
    api::http::testhooks::SetSMTPExtraCAFile(Fakes().cert());
    api::http::testhooks::SetServiceBaseURL(api::http::kTwilioAPI, Fakes().http_url());
    // The values are positional: the fifth is the sender that the first mail test expects when a
    // script leaves From blank, the sixth the TLS mode.
    smtp_ = {"127.0.0.1",         Fakes().starttls, testing::kMailUser, testing::kMailPassword,
             "robot@example.com", "starttls",       "movrit.test"};
    // smtp_ is read when the hook is called, not when it is installed, so a test can change a
    // field between two calls and the next SendMail sees it. telegram_ is looked at when
    // configure_ itself runs, so it must be set before the script that needs it starts.
    configure_ = [this](RunConfig& cfg) {
      cfg.GetSMTPConfig = [this] { return base::Result<SMTPConfig>(smtp_); };
      if (telegram_) cfg.OnTelegramNotify = telegram_;
    };
  }
  // Both settings live outside the fixture and would otherwise stay in force for later tests in
  // the same binary.
  void TearDown() override {
    api::http::testhooks::SetSMTPExtraCAFile("");
    api::http::testhooks::SetServiceBaseURL(api::http::kTwilioAPI, "");
    ScriptTableTest::TearDown();
  }

  // The value of one script expression.
  std::string One(const std::string& expr) {
    {
      std::lock_guard lock(out_mu_);
      out_.clear();
    }
    // JSON.stringify turns a boolean into the text true or false, which the tests compare with.
    // The expression is pasted in as source, so paths and URLs have to be quoted with Q first.
    auto st = Run("Out(JSON.stringify(" + expr + "));");
    EXPECT_TRUE(st.has_value()) << ErrorText(st);
    auto outs = Outs();
    return outs.empty() ? "<none>" : outs.back();
  }
  // Joins the error comments logged for fn, one to a line, so an exact match with a text ending in
  // a newline also proves that there was a single error. Lines from earlier calls count too, hence
  // the ClearLines before calls whose errors are checked.
  std::string ErrorsOf(std::string_view fn) {
    std::string out;
    for (const std::string& c : Comments(fn, "error")) out += c + "\n";
    return out;
  }
  std::string AllLines() {
    std::string out;
    for (auto& l : Lines()) out += l.dump() + "\n";
    return out;
  }

  SMTPConfig smtp_;
  std::function<base::Status(std::string_view)> telegram_;
};

TEST_F(MessagingTest, MailWithAnAttachmentOverStartTLSAndImplicitTLS) {
  testing::WriteWholeFile(P("report.csv"), "a,b\n1,2\n");
  for (auto [mode, port, server] : {std::tuple{"StartTLS", Fakes().starttls, "starttls"},
                                    std::tuple{"implicit", Fakes().implicit, "implicit"}}) {
    Fakes().Clear();
    smtp_.TLSMode = mode;  // the word is matched whatever its case
    smtp_.Port = port;
    // The blank From selects the configured sender, and the semicolon separates two recipients,
    // the second with a display name. The doubled backslashes reach the script as \n escapes, so
    // the body has three lines, one of them starting with a dot to exercise the dot doubling in
    // the SMTP client.
    EXPECT_EQ(One("SendMail('  ', 'a@example.com ; Bee <b@example.com>', 'Report ü', "
                  "'first line\\n.dot line\\nünïcödé = x', " +
                  Q(P("report.csv")) + ")"),
              "true")
        << mode << ": " << ErrorsOf("SendMail");
    auto mails = Fakes().Records("mail");
    ASSERT_EQ(mails.size(), 1u) << mode;
    const auto& m = mails[0];
    EXPECT_EQ(m["server"], server);
    EXPECT_TRUE(m["authenticated"].get<bool>());
    EXPECT_EQ(m["from"], "robot@example.com");
    EXPECT_EQ(m["to"], nlohmann::json::array({"a@example.com", "b@example.com"}));
    const std::string data = m["data"];
    // Fragments are compared because the multipart boundary is left open. In the body the line
    // feeds have become CRLF, the dot is single again after the transfer, ü is its two UTF-8 bytes
    // written as =C3=BC, and the literal = is escaped as =3D.
    for (const std::string& want : std::vector<std::string>{
             "From: <robot@example.com>\r\n", "To: <a@example.com>, \"Bee\" <b@example.com>\r\n",
             "Subject: =?UTF-8?b?" + base::Base64StdEncode("Report ü") + "?=\r\n", "MIME-Version: 1.0\r\n",
             "Content-Type: multipart/mixed; boundary=", "Content-Transfer-Encoding: quoted-printable\r\n",
             "first line\r\n.dot line\r\n=C3=BCn=C3=AFc=C3=B6d=C3=A9 =3D x",
             "Content-Type: text/csv; charset=utf-8; name=\"report.csv\"\r\n",
             "Content-Disposition: attachment; filename=\"report.csv\"\r\n",
             base::Base64StdEncode("a,b\n1,2\n") + "\r\n"}) {
      EXPECT_NE(data.find(want), std::string::npos) << mode << " lacks " << want << " in\n" << data;
    }
  }
  // The Clear at the start of the last round leaves just the implicit one's mail, so index 0 is
  // that mail.
  EXPECT_TRUE(Fakes().Records("mail")[0]["starttls"].get<bool>() == false);  // implicit: TLS from the start
}

TEST_F(MessagingTest, MailNeverFallsBackToPlainTextWhenTLSWasAsked) {
  smtp_.Port = Fakes().plain;  // offers neither STARTTLS nor TLS
  for (const char* mode : {"starttls", "implicit"}) {
    smtp_.TLSMode = mode;
    ClearLines();
    EXPECT_EQ(One("SendMail('', 'a@example.com', 's', 'b')"), "false") << mode;
    EXPECT_NE(ErrorsOf("SendMail").find("failed to send email: "), std::string::npos) << ErrorsOf("SendMail");
  }
  // Opportunistic goes on in plain text, but never sends the password itself there.
  smtp_.TLSMode = "opportunistic";
  ClearLines();
  EXPECT_EQ(One("SendMail('', 'a@example.com', 's', 'b')"), "false");
  EXPECT_NE(ErrorsOf("SendMail").find("no authentication mechanism usable without TLS"), std::string::npos)
      << ErrorsOf("SendMail");
  // With no user the client skips authentication, and the same server now takes the mail: it was
  // the login that stopped it, not the missing TLS.
  smtp_.User = "";
  EXPECT_EQ(One("SendMail('', 'a@example.com', 's', 'b')"), "true") << ErrorsOf("SendMail");
  // CRAM-MD5 proves the password without sending it, so plain text may carry it.
  smtp_.User = testing::kMailUser;
  smtp_.Port = Fakes().cram;
  smtp_.TLSMode = "";
  EXPECT_EQ(One("SendMail('', 'a@example.com', 's', 'b')"), "true") << ErrorsOf("SendMail");
  // SCRAM is preferred where the server offers it; a wrong password fails it.
  smtp_.Port = Fakes().scram;
  EXPECT_EQ(One("SendMail('', 'a@example.com', 's', 'b')"), "true") << ErrorsOf("SendMail");
  smtp_.Password = "not-it";
  ClearLines();
  EXPECT_EQ(One("SendMail('', 'a@example.com', 's', 'b')"), "false");
  EXPECT_NE(ErrorsOf("SendMail").find("535"), std::string::npos) << ErrorsOf("SendMail");
  smtp_.Password = testing::kMailPassword;
  // Three sends have succeeded so far and are recorded in the order they were made; the count
  // confirms that the refused attempts left nothing.
  auto mails = Fakes().Records("mail");
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_EQ(mails[0]["server"], "plain");
  EXPECT_EQ(mails[1]["server"], "cram");
  EXPECT_EQ(mails[1]["mechanism"], "CRAM-MD5");
  EXPECT_EQ(mails[2]["server"], "scram");
  EXPECT_EQ(mails[2]["mechanism"], "SCRAM-SHA-256");
  EXPECT_TRUE(mails[2]["authenticated"].get<bool>());
  // The server's certificate must name the configured host.
  smtp_.Host = "localhost";
  smtp_.Port = Fakes().implicit;
  smtp_.TLSMode = "implicit";
  ClearLines();
  EXPECT_EQ(One("SendMail('', 'a@example.com', 's', 'b')"), "false");
  EXPECT_NE(ErrorsOf("SendMail").find("certificate"), std::string::npos) << ErrorsOf("SendMail");
}

TEST_F(MessagingTest, MailFailuresAreReportedAndNeverShowThePassword) {
  struct Case {
    std::string call;
    std::string error;
  };
  // These have to fail before a mail is delivered, as the empty record list after the loop checks.
  // The first shows that a trailing semicolon leaves an empty address, which is rejected and not
  // skipped.
  const std::vector<Case> cases = {
      {"SendMail('', 'a@example.com;', 's', 'b')", "invalid To address: mail: no address"},
      {"SendMail('not an address', 'a@example.com', 's', 'b')", "invalid From address: mail: missing @"},
      {"SendMail('', 'a@example.com', 's', 'b', " + Q(P("missing.txt")) + ")", "cannot read attachment"},
  };
  for (const Case& c : cases) {
    ClearLines();
    EXPECT_EQ(One(c.call), "false") << c.call;
    EXPECT_NE(ErrorsOf("SendMail").find(c.error), std::string::npos)
        << c.call << ": " << ErrorsOf("SendMail");
  }
  EXPECT_TRUE(Fakes().Records("mail").empty());
  // A wrong password: refused by the server; neither it nor the real one reaches the log.
  smtp_.Password = "Wr0ng-Pa55";
  ClearLines();
  EXPECT_EQ(One("SendMail('', 'a@example.com', 's', 'b')"), "false");
  EXPECT_NE(ErrorsOf("SendMail").find("535"), std::string::npos) << ErrorsOf("SendMail");
  const std::string lines = AllLines();
  EXPECT_EQ(lines.find("Wr0ng-Pa55"), std::string::npos) << lines;
  // Trace entries on the way in and out.
  EXPECT_EQ(Comments("SendMail", "trace"),
            (std::vector<std::string>{"sending email from: , to: a@example.com, subject: s",
                                      "email send function [done]"}));
  // The host's hook failing.
  configure_ = [](RunConfig& cfg) {
    // This replaces the fixture's whole set-up, so smtp_ with its wrong password no longer plays a
    // part and the error comes from the hook.
    cfg.GetSMTPConfig = [] {
      return base::Result<SMTPConfig>(base::Fail(base::Error("SMTP not configured")));
    };
  };
  ClearLines();
  EXPECT_EQ(One("SendMail('', 'a@example.com', 's', 'b')"), "false");
  EXPECT_EQ(ErrorsOf("SendMail"), "could not retrieve SMTP config: SMTP not configured\n");
}

TEST_F(MessagingTest, WebHooksReceiveTheExactRequests) {
  const std::string H = Fakes().http_url();
  EXPECT_EQ(One("SendToSlackWebHook(" + Q(H + "/slack/ok") + ", 'hi \"there\"', 'bot', ':robot_face:')"),
            "true");
  EXPECT_EQ(One("SendToSlackWebHook(" + Q(H + "/slack/ok500") + ", '')"),
            "true");  // "ok" whatever the status
  ClearLines();
  EXPECT_EQ(One("SendToSlackWebHook(" + Q(H + "/slack/notok") + ", 'x')"), "false");
  EXPECT_EQ(ErrorsOf("SendToSlackWebHook"), "failed to send message to Slack: response body is not'ok'\n");
  EXPECT_EQ(One("SendToTeamsWebHook(" + Q(H + "/teams/202") + ", '')"), "true");
  ClearLines();
  EXPECT_EQ(One("SendToTeamsWebHook(" + Q(H + "/teams/400") + ", 'x')"), "false");
  EXPECT_EQ(ErrorsOf("SendToTeamsWebHook"), "Teams webhook returned status: 400\n");
  ClearLines();
  EXPECT_EQ(One("SendToTeamsWebHook('http://127.0.0.1:1/none', 'x')"), "false");
  EXPECT_NE(ErrorsOf("SendToTeamsWebHook").find("failed to post to Teams webhook: "), std::string::npos);

  auto reqs = Fakes().Records("http");
  // Three Slack and two Teams calls reached the fake; the one to port 1 did not. Index 3 is
  // therefore the first Teams request.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0]["body"], R"({"username":"bot","icon_emoji":":robot_face:","text":"hi \"there\""})");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(reqs[1]["body"], "{}");
  EXPECT_EQ(reqs[3]["body"], R"({"text":""})");
  EXPECT_EQ(reqs[3]["headers"]["content-type"], "application/json");
}

TEST_F(MessagingTest, TwilioRequestsAndErrors) {
  EXPECT_EQ(One("SendSMSViaTwilio('AC-good', 'tok', '+15550001', '+15550002', 'Hello & bye=1')"), "true");
  ClearLines();
  // This call and the AC-html one below differ only in the account id, by which the fake picks its
  // answer: a JSON error here, there a body that cannot be parsed, whose status is still reported.
  EXPECT_EQ(One("SendSMSViaTwilio('AC-denied', 'tok', '+1', '+2', 'x')"), "false");
  EXPECT_EQ(ErrorsOf("SendSMSViaTwilio"), "Twilio API error: Authenticate (code: 20003)\n");
  ClearLines();
  EXPECT_EQ(One("SendSMSViaTwilio('AC-html', 'tok', '+1', '+2', 'x')"), "false");
  EXPECT_NE(ErrorsOf("SendSMSViaTwilio").find("failed to parse error response: "), std::string::npos);
  EXPECT_NE(ErrorsOf("SendSMSViaTwilio").find(", status code: 500"), std::string::npos);
  // The account id cannot steer the request to another path.
  EXPECT_EQ(One("SendSMSViaTwilio('../../x?y=1#', 'tok', '+1', '+2', 'x')"), "false");

  auto reqs = Fakes().Records("http");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0]["path"], "/2010-04-01/Accounts/AC-good/Messages.json");
  // A literal + in a form body would be read as a blank, so the plus signs of the numbers must
  // arrive as %2B; & and = in the message are escaped so that they do not start new fields.
  EXPECT_EQ(reqs[0]["body"], "Body=Hello%20%26%20bye%3D1&From=%2B15550001&To=%2B15550002");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Basic " + base::Base64StdEncode("AC-good:tok"));
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
  // With / ? = and # escaped as %2F, %3F, %3D and %23, the id stays a single path segment.
  EXPECT_EQ(reqs[3]["path"], "/2010-04-01/Accounts/..%2F..%2Fx%3Fy%3D1%23/Messages.json");
}

TEST_F(MessagingTest, TelegramGoesThroughTheHostsHook) {
  ClearLines();
  EXPECT_EQ(One("NotifyViaTelegramBot('hello')"), "false");
  EXPECT_EQ(ErrorsOf("NotifyViaTelegramBot"),
            "failed to send message via Telegram bot: Telegram notifications not configured\n");
  std::string got;
  // Set after a first script has run without it, so the next run has to pick up the hook.
  telegram_ = [&got](std::string_view message) {
    got = message;
    return base::Ok();
  };
  EXPECT_EQ(One("NotifyViaTelegramBot('build ' + 42)"), "true");
  EXPECT_EQ(got, "build 42");
}

}  // namespace
}  // namespace skrivo
