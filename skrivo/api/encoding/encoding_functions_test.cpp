/*
 * Runs tables of script expressions against the encoding, digest, CSV, XML, date and TCP functions
 * and compares each result with an expected text. Expected values are JSON, so texts carry their
 * own quotes, and one that starts with "throws:" stands for an exception. After the table, several
 * tests read back the log lines of a function in call order, so a new failing case also needs its
 * place in the expected comments. The fixture fixes the time zone, and the TCP cases use real
 * loopback sockets.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "skrivo/script_table_test_util.h"

namespace skrivo {
namespace {

using testing::ExprCase;
using testing::ScriptTableTest;

// FormatDateTime shows Date objects and epoch numbers in local time, so this fixture pins the
// zone; without it the expected hours would depend on the machine.
class EncodingFunctionsTest : public ScriptTableTest {
 protected:
  // The zone is set before the base SetUp, so whatever that starts already sees UTC. tzset is
  // needed because localtime_r need not read a changed TZ by itself. The setting is process-wide
  // and is not restored afterwards.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ScriptTableTest::SetUp();
  }
};

// Shared by the lower-case and upper-case spelling of the word, which must give the same digest.
// The inner quotes are there because a text result is compared in its JSON form.
const std::string kSha256Abc = "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"";

// Covers padding, line breaks inside the input, non-ASCII text and a missing argument, which is
// encoded as the text "undefined". Doubled backslashes reach the script as escapes, so the CR and
// LF are made by the script and not by C++.
TEST_F(EncodingFunctionsTest, Base64) {
  ExpectTable({
      {"Base64Encode('')", "\"\""},
      {"Base64Encode('f')", "\"Zg==\""},
      {"Base64Encode('foobar')", "\"Zm9vYmFy\""},
      {"Base64Encode('h\u00e9llo')", "\"aMOpbGxv\""},  // the UTF-8 bytes
      {"Base64Encode()", "\"dW5kZWZpbmVk\""},          // the text "undefined"
      {"Base64Decode('Zm9vYmFy')", "\"foobar\""},
      {"Base64Decode('Zm9v\\r\\nYmFy')", "\"foobar\""},
      {"Base64Decode('aMOpbGxv')", "\"h\u00e9llo\""},
      {"Base64Decode('/w==')", "\"\uFFFD\""},  // not UTF-8
      {"Base64Decode('Zm9vYg')", "\"\""},      // padding is required
      {"Base64Decode('Zm9v!mFy')", "\"\""},
  });
  // Just the unpadded text and the one with an exclamation mark fail to decode. The byte FF
  // decodes and is then replaced by U+FFFD, so it adds no third line.
  auto lines = LinesOf("Base64Decode");
  ASSERT_EQ(lines.size(), 2u);
  for (auto& l : lines) {
    EXPECT_EQ(l["level"], "debug");
    EXPECT_TRUE(l["comment"].get<std::string>().starts_with("decode error: ")) << l;
  }
}

TEST_F(EncodingFunctionsTest, HashStringKnownVectors) {
  ExpectTable({
      {"HashString('md5', '')", "\"d41d8cd98f00b204e9800998ecf8427e\""},
      {"HashString('md5', 'abc')", "\"900150983cd24fb0d6963f7d28e17f72\""},
      {"HashString('sha1', 'abc')", "\"a9993e364706816aba3e25717850c26c9cd0d89d\""},
      {"HashString('sha256', 'abc')", kSha256Abc},
      {"HashString('SHA256', 'abc')", kSha256Abc},
      {"HashString('sha256', 'abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq')",
       "\"248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1\""},
      {"HashString('sha384', 'abc')",
       "\"cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"
       "\""},
      {"HashString('sha512', 'abc')",
       "\"ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454"
       "d4423643c"
       "e80e2a9ac94fa54ca49f\""},
      {"HashString('sha3256', '')", "\"a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a\""},
      {"HashString('sha3256', 'abc')",
       "\"3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532\""},
      {"HashString('Sha3256', 'abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq')",
       "\"41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376\""},
      {"HashString('sha3384', 'abc')",
       "\"ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf228376d25"
       "\""},
      {"HashString('sha3512', 'abc')",
       "\"b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e39340573"
       "40b4cf40"
       "8d5a56592f8274eec53f0\""},
      {"HashString('sha256', 'h\u00e9llo') === HashString('sha256', 'h\\u00e9llo')", "true"},
      // Unknown words fail instead of quietly giving another digest.
      {"HashString('sha3-256', 'abc')", "\"\""},
      {"HashString('crc32', 'abc')", "\"\""},
  });
  // The hyphen makes sha3-256 an unknown word; the accepted spelling is sha3256. Both failures are
  // listed in table order.
  EXPECT_EQ(Comments("HashString"),
            (std::vector<std::string>{"unknown algorithm: sha3-256", "unknown algorithm: crc32"}));
  for (auto& l : LinesOf("HashString")) EXPECT_EQ(l["level"], "debug");
}

// Signs two of the RFC 4231 messages, then checks signatures that are right, upper-case, cut, not
// hex or made under another key.
TEST_F(EncodingFunctionsTest, HmacRfc4231Vectors) {
  // Script code that defines the names used in the table: k1 is twenty bytes of 0x0b, and s256 is
  // the SHA-256 signature of m2 under the key Jefe. The \x escape is doubled so that the script,
  // not C++, expands it.
  const std::string prelude =
      "var k1 = '\\x0b'.repeat(20), m2 = 'what do ya want for nothing?';\n"
      "var s256 = '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843';";
  ExpectTable(
      {
          {"HmacSign('sha256', k1, 'Hi There')",
           "\"b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7\""},
          {"HmacSign('sha512', k1, 'Hi There')",
           "\"87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e"
           "4be9d914eeb"
           "61f1702e696c203a126854\""},
          {"HmacSign('SHA256', 'Jefe', m2)",
           "\"" + std::string("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843") + "\""},
          {"HmacSign('sha512', 'Jefe', m2)",
           "\"164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6f"
           "dcaeab1a34d"
           "4a6b4b636e070a38bce737\""},
          {"HmacSign('md5', 'Jefe', m2)", "\"\""},
          {"HmacVerify('sha256', 'Jefe', m2, s256)", "true"},
          {"HmacVerify('sha256', 'Jefe', m2, s256.toUpperCase())", "true"},
          {"HmacVerify('sha256', 'Jefe', m2, s256.slice(1))", "false"},             // odd length
          {"HmacVerify('sha256', 'Jefe', m2, s256.slice(2))", "false"},             // shorter
          {"HmacVerify('sha256', 'Jefe', m2, s256.slice(0, -2) + 'zz')", "false"},  // not hex
          {"HmacVerify('sha256', 'Jefe', m2, s256.slice(0, -1) + '4')", "false"},   // last byte differs
          {"HmacVerify('sha256', 'jefe', m2, s256)", "false"},
          {"HmacVerify('sha384', 'Jefe', m2, s256)", "false"},
      },
      prelude);
  // The wrong and malformed signatures return false without adding a line here; just the two
  // unknown words do. sha384 is a valid word for HashString but not for the HMAC functions.
  EXPECT_EQ(Comments("HmacSign"),
            (std::vector<std::string>{"unknown algorithm: md5", "unknown algorithm: sha384"}));
}

// Pins the reading rules: blank lines are skipped, spaces around a cell are kept, rows may differ
// in length, and a CR LF inside quotes becomes a plain LF. An empty separator falls back to the
// comma, and of '\tx' the tab alone counts. The last four cases fail and return an empty list,
// even where a good row came first.
TEST_F(EncodingFunctionsTest, ParseCsv) {
  ExpectTable({
      {"ParseCSV('a,b,c\\n1,2,3\\n')", R"([["a","b","c"],["1","2","3"]])"},
      {"ParseCSV('a;b;c\\r\\n1;2', ';')", R"([["a","b","c"],["1","2"]])"},
      {"ParseCSV('a;b', '')", R"([["a;b"]])"},
      {"ParseCSV('a\\tb', '\\tx')", R"([["a","b"]])"},
      {"ParseCSV('\"x,y\",\"say \"\"hi\"\"\",\"two\\r\\nlines\"\\n')",
       R"([["x,y","say \"hi\"","two\nlines"]])"},
      {"ParseCSV('\\n\\na,b\\n\\n c , d\\n\\r\\n')", R"([["a","b"],[" c "," d"]])"},
      {"ParseCSV('a,,\\n,')", R"([["a","",""],["",""]])"},
      {"ParseCSV('')", "[]"},
      {"ParseCSV('a,b\"c\\n')", "[]"},
      {"ParseCSV('\"a\"b,c')", "[]"},
      {"ParseCSV('x\\n\"unclosed,d\\ne')", "[]"},
      {"ParseCSV('a\"b', '\"')", "[]"},
  });
  EXPECT_EQ(Comments("ParseCSV"),
            (std::vector<std::string>{
                "parse error: parse error on line 1, column 4: bare \" in non-quoted field",
                "parse error: parse error on line 1, column 4: extraneous or missing \" in quoted-field",
                "parse error: record on line 2; parse error on line 3, column 2: extraneous or missing \" in "
                "quoted-field",
                "parse error: csv: invalid field or comment delimiter",
            }));
}

// Pins when a cell is quoted and how values other than text are written. 42 stays plain, while
// 1152921504606846976 lies above 2^53 and takes the exponent form. The 5 in place of a row gives
// an empty line, and a quote as separator or an argument that is not a list gives an empty text.
TEST_F(EncodingFunctionsTest, FormatCsvAndRoundTrips) {
  ExpectTable({
      {"FormatCSV([['a', 'b,c'], ['x']])", R"("a,\"b,c\"\nx\n")"},
      {"FormatCSV([['q\"q', ' lead', 'cr\\r', 'lf\\n', '\\\\.', '', 'plain']])",
       R"("\"q\"\"q\",\" lead\",\"cr\r\",\"lf\n\",\"\\.\",,plain\n")"},
      {"FormatCSV([[null, undefined, true, false, 42, -7, 1.5, 1e21, 1234567.5, 0.00001, "
       "1152921504606846976]])",
       R"(",,true,false,42,-7,1.5,1e+21,1.2345675e+06,1e-05,1.152921504606847e+18\n")"},
      {"FormatCSV([5, ['a']])", R"("\na\n")"},
      {"FormatCSV([['a;b', 'c']], ';')", R"("\"a;b\";c\n")"},
      {"FormatCSV([['a']], '\"')", R"("")"},
      {"FormatCSV('a,b')", R"("")"},
      {"FormatCSV([])", R"("")"},
      {"FormatCSV([[[1, 2], {k: 'v'}]])", R"("[1 2],map[k:v]\n")"},
  });
  // Round trips through both directions keep every field.
  const std::string rows =
      R"([['plain', 'with,comma', 'with "quote"', 'multi\nline', ' lead', ''], ['x'], ['a;b', 'c']])";
  // The cells hold both a comma and a semicolon, so with either separator one of them needs
  // quoting and the other does not. The line break is a bare LF because ParseCSV turns a quoted CR
  // LF into LF, which would not compare equal. All cells are texts, since numbers would come back
  // as texts.
  ExpectTable({
      {"JSON.stringify(ParseCSV(FormatCSV(" + rows + "))) === JSON.stringify(" + rows + ")", "true"},
      {"JSON.stringify(ParseCSV(FormatCSV(" + rows + ", ';'), ';')) === JSON.stringify(" + rows + ")",
       "true"},
      {"JSON.stringify(ParseCSV(FormatCSV(" + rows + ", '\\t'), '\\t')) === JSON.stringify(" + rows + ")",
       "true"},
  });
}

// Pins the shape of the result: one child is a plain record, repeated names become a list, and
// attributes and text sit under _attrs and _text. Text pieces are joined before trimming, so the
// two spaces around the b element in the second case both stay. Malformed input gives null, blank
// input an empty record.
TEST_F(EncodingFunctionsTest, ParseXml) {
  ExpectTable({
      {"ParseXML('<r><i id=\"1\">one</i><i id=\"2\">two</i></r>')",
       R"({"r":{"i":[{"_attrs":{"id":"1"},"_text":"one"},{"_attrs":{"id":"2"},"_text":"two"}]}})"},
      {"ParseXML('<?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- c --><a x=\"&lt;&amp;&#65;&#x42;\"> t1 <b/> "
       "t2 "
       "<![CDATA[<raw>]]></a>')",
       R"({"a":{"_attrs":{"x":"<&AB"},"_text":"t1  t2 <raw>","b":{}}})"},
      // Namespace prefixes are dropped from element and attribute names.
      {"ParseXML('<ns:feed xmlns:ns=\"urn:x\"><ns:entry ns:lang=\"en\">e</ns:entry></ns:feed>')",
       R"({"feed":{"_attrs":{"ns":"urn:x"},"entry":{"_attrs":{"lang":"en"},"_text":"e"}}})"},
      // Top-level elements are the keys; text outside them shows only when not blank.
      {"ParseXML('hello <a/> <b>1</b><b>2</b> world')",
       R"({"_text":"hello   world","a":{},"b":[{"_text":"1"},{"_text":"2"}]})"},
      {"ParseXML('')", "{}"},
      {"ParseXML('  \\n ')", "{}"},
      {"ParseXML('<r><i></r>')", "null"},
      {"ParseXML('<r>')", "null"},
      {"ParseXML('<r x=\"<\"/>')", "null"},
      {"ParseXML('<r>\\u0001</r>')", "null"},
      {"ParseXML('<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>')", "null"},
      // A document type's entities are never expanded, read or fetched.
      {"ParseXML('<!DOCTYPE r [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]><r>&xxe;</r>')", "null"},
      {"ParseXML('<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
       "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><r>&b;</r>')",
       "null"},
      {"ParseXML('<!DOCTYPE r SYSTEM \"http://127.0.0.1:1/evil.dtd\"><r>ok</r>')", R"({"r":{"_text":"ok"}})"},
  });
  // One line for each null result in the table. The document type that names an external file
  // parses normally and adds none.
  auto comments = Comments("ParseXML");
  ASSERT_EQ(comments.size(), 7u);
  for (auto& c : comments) EXPECT_TRUE(c.starts_with("parse error: ")) << c;
  // Exact texts are checked for messages built in xml_tree.cpp; the other failures are held to the
  // common prefix alone.
  EXPECT_EQ(comments[2], "parse error: XML syntax error on line 1: unescaped < inside quoted string");
  EXPECT_EQ(comments[4], "parse error: xml: encoding \"ISO-8859-1\" declared but only UTF-8 is supported");
  EXPECT_EQ(comments[5], "parse error: XML syntax error on line 1: invalid character entity &xxe;");
  EXPECT_EQ(comments[6], "parse error: XML syntax error on line 1: invalid character entity &b;");
}

// Covers epoch numbers, Date objects, texts with and without a zone, and a missing date. A text
// with an offset keeps its own clock time: 10:20 at +02:00 prints as 10:20, not 08:20. The two
// numbers of 8.64e15 milliseconds are the ends of the ECMAScript date range; one millisecond more
// is refused.
TEST_F(EncodingFunctionsTest, FormatDateTime) {
  ExpectTable({
      {"FormatDateTime('YYYY-MM-DD HH:mm:ss', 0)", R"("1970-01-01 00:00:00")"},
      {"FormatDateTime('YYYY', 0)", R"("1970")"},
      {"FormatDateTime('DD/MM/YYYY HH.mm.ss', new Date(Date.UTC(2024, 1, 29, 10, 20, 30)))",
       R"("29/02/2024 10.20.30")"},
      {"FormatDateTime('YYYY-MM-DD HH:mm', '2024-02-29T10:20:30+02:00')", R"("2024-02-29 10:20")"},
      {"FormatDateTime('YYYY-MM-DD HH:mm', '2024-02-29')", R"("2024-02-29 00:00")"},
      {"FormatDateTime('YYYYYY yyyy M D', 1.9)", R"("1970YY yyyy M D")"},
      {"FormatDateTime('YYYY', null) === String(new Date().getUTCFullYear())", "true"},
      {"FormatDateTime('YYYY') === String(new Date().getUTCFullYear())", "true"},
      // Every date a script can write, not only those of the system clock's 1677-2262.
      {"FormatDateTime('YYYY/MM/DD', '0999-01-02')", R"("0999/01/02")"},
      {"FormatDateTime('YYYY-MM-DD HH:mm:ss', '0001-01-01T00:00:00Z')", R"("0001-01-01 00:00:00")"},
      {"FormatDateTime('YYYY-MM-DD HH:mm:ss', '9999-12-31 23:59:59')", R"("9999-12-31 23:59:59")"},
      {"FormatDateTime('YYYY-MM-DD HH:mm', '1500-06-30T23:30:00-01:00')", R"("1500-06-30 23:30")"},
      {"FormatDateTime('YYYY-MM-DD HH:mm:ss', new Date(Date.UTC(999, 0, 2, 3, 4, 5)))",
       R"("0999-01-02 03:04:05")"},
      {"FormatDateTime('YYYY-MM-DD', Date.UTC(2500, 0, 1))", R"("2500-01-01")"},
      {"FormatDateTime('YYYY-MM-DD', -8.64e15)", R"("-271821-04-20")"},
      {"FormatDateTime('YYYY-MM-DD', 8.64e15)", R"("275760-09-13")"},
      {"FormatDateTime('YYYY', 8.64e15 + 1)",
       "throws: FormatDateTime: the second argument is not a date; pass a Date, a TimeStamp from a listing "
       "or stat, or epoch milliseconds, or omit it for the current time"},
      {"FormatDateTime('YYYY', {a: 1})",
       "throws: FormatDateTime: the second argument is not a date; pass a Date, a TimeStamp from a listing "
       "or stat, or "
       "epoch milliseconds, or omit it for the current time"},
      {"FormatDateTime('YYYY', '29/02/2024')",
       "throws: FormatDateTime: the second argument is not a date; pass a Date, a TimeStamp from a listing "
       "or stat, or "
       "epoch milliseconds, or omit it for the current time"},
  });
}

// A listening socket on a free loopback port.
class Listener {
 public:
  // Binds with port 0, left so by the zeroed address, which makes the system pick a free port;
  // getsockname then reads back which one.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // Nothing calls accept: the system completes each connection through the backlog. Its 4 places
    // are enough for the three successful dials of the TcpConnect test.
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { Close(); }
  // May run twice, as it does for a listener closed by hand and then destroyed. Setting fd_ to -1
  // stops the second run from closing a descriptor number that may by then belong to something
  // else.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  // Kept after Close, so a test can still ask for the number of a port that no longer listens.
  int port_ = 0;
};

// Both listeners exist together before one is closed, so their ports differ. The closed one gives
// a port that was free a moment ago and should refuse the connection.
TEST_F(EncodingFunctionsTest, TcpConnect) {
  Listener open;
  Listener closed;
  closed.Close();
  const std::string p = std::to_string(open.port());
  const std::string q = std::to_string(closed.port());
  // The port is accepted as a number or as text, and a time-out of 0 still connects. The call
  // without a port counts as port 0.
  ExpectTable({
      {"TcpConnect('127.0.0.1', " + p + ")", "true"},
      {"TcpConnect('127.0.0.1', '" + p + "', 2000)", "true"},
      {"TcpConnect('127.0.0.1', " + p + ", 0)", "true"},
      {"TcpConnect('127.0.0.1', " + q + ", 2000)", "false"},
      {"TcpConnect('127.0.0.1', " + p + ", -1)", "false"},
      {"TcpConnect('::1', " + q + ", 500)", "false"},
      {"TcpConnect('127.0.0.1')", "false"},
  });
  // The four false results log in table order. The -1 case is compared in full because DialTcp
  // makes that message itself; the other reasons come from the dial, so the test fixes only the
  // address part, with brackets around the IPv6 host.
  auto comments = Comments("TcpConnect");
  ASSERT_EQ(comments.size(), 4u);
  EXPECT_TRUE(comments[0].starts_with("connection failed: 127.0.0.1:" + q + " [")) << comments[0];
  EXPECT_EQ(comments[1], "connection failed: 127.0.0.1:" + p + " [i/o timeout]");
  EXPECT_TRUE(comments[2].starts_with("connection failed: [::1]:" + q + " [")) << comments[2];
  EXPECT_TRUE(comments[3].starts_with("connection failed: 127.0.0.1:0 [")) << comments[3];
}

}  // namespace
}  // namespace skrivo
