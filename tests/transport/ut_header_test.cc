/*
 * Checks the transport header codec from both sides: headers built field by field must encode to
 * hand-written bytes, and hand-written bytes must decode to the same fields or be refused. Make
 * fills a record, Encode sizes it and writes it for a given version, and Decode passes a byte
 * vector with its true length. In version 5 the layout is a version byte, an opcode byte, a
 * two-byte header length, a four-byte payload length and a four-byte sequence number, then three
 * NUL-terminated texts. Numbers are big-endian.
 */
#include "transport/ut_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/status.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The NUL counts towards cbHeader, so "srv" takes 4 bytes and an empty text still takes 1.
Bytes Text(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

UtHeader Make(uint32_t opcode, const char* to, const char* from, const char* user, uint32_t payload = 0,
              uint32_t sequence = 0) {
  UtHeader h;
  // Init comes first because it sets the version, which UtHeader_Size relies on. Each text copied
  // below must fit its array together with its NUL, as strcpy checks no length.
  UtHeader_Init(&h);
  h.nOpcode = opcode;
  h.cbPayload = payload;
  h.nSequenceNumber = sequence;
  std::strcpy(h.abzTo, to);
  std::strcpy(h.abzFrom, from);
  std::strcpy(h.abzUser, user);
  return h;
}

Bytes Encode(UtHeader h, int version = 5) {
  Bytes out(UtHeader_Size(&h) + 16, 0xEE);
  // The size depends on the version, so nVersion is set before the second UtHeader_Size call: the
  // texts "a", "b" and "ignored" take 24 bytes in version 5 but 12 in version 3. The exact size is
  // then passed as the room, which shows that the encoder needs no slack.
  h.nVersion = version;
  int size = UtHeader_Size(&h);
  EXPECT_EQ(0, UtHeader_EncodeVersion(out.data(), size, &h, version));
  EXPECT_EQ(static_cast<uint32_t>(size), h.cbHeader);
  out.resize(size);
  return out;
}

int Decode(const Bytes& b, UtHeader* h) { return UtHeader_Decode(b.data(), static_cast<int>(b.size()), h); }

TEST(UtHeaderTest, AckWithEmptyTextsIsFifteenBytes) {
  Bytes expect = {0x05, 0x03, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00};
  EXPECT_EQ(expect, Encode(Make(UT_OPCODE_ACK, "", "", "", 0, 0x01020304)));
}

TEST(UtHeaderTest, RegisterHeaderGoldenBytes) {
  // 0x16 is 22: 12 fixed bytes, then 4 + 4 + 2 for the texts with their NULs.
  Bytes expect = Cat({{0x05, 0x01, 0x00, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07},
                      Text("srv"),
                      Text("dev"),
                      Text("u")});
  UtHeader h = Make(UT_OPCODE_REGISTER, "srv", "dev", "u", 0, 7);
  EXPECT_EQ(22, UtHeader_Size(&h));
  EXPECT_EQ(expect, Encode(h));

  UtHeader back;
  ASSERT_EQ(0, Decode(expect, &back));
  EXPECT_EQ(5u, back.nVersion);
  EXPECT_EQ(1u, back.nOpcode);
  EXPECT_EQ(22u, back.cbHeader);
  EXPECT_EQ(7u, back.nSequenceNumber);
  EXPECT_STREQ("srv", back.abzTo);
  EXPECT_STREQ("dev", back.abzFrom);
  EXPECT_STREQ("u", back.abzUser);
}

TEST(UtHeaderTest, DataHeaderCarriesPayloadLengthBigEndian) {
  Bytes expect = Cat({{0x05, 0x00, 0x00, 0x11, 0x00, 0xA0, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}, Text("a"), Text("b"),
                      Text("")});
  EXPECT_EQ(expect, Encode(Make(UT_OPCODE_DATA, "a", "b", "", 0xA00000, 0xDEADBEEF)));
}

TEST(UtHeaderTest, OlderVersionsHaveNoSequenceNumberOrUser) {
  // Version 3: texts from offset 8, no sequence number, no user.
  Bytes v3 = Cat({{0x03, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x20}, Text("a"), Text("b")});
  // The user text and the sequence number 99 have no place in version 3, so encoding drops them
  // without failing; the length is 8 + 2 + 2 = 12.
  EXPECT_EQ(v3, Encode(Make(UT_OPCODE_DATA, "a", "b", "ignored", 0x20, 99), 3));
  UtHeader h;
  ASSERT_EQ(0, Decode(v3, &h));
  EXPECT_EQ(3u, h.nVersion);
  EXPECT_EQ(12u, h.cbHeader);
  EXPECT_EQ(0x20u, h.cbPayload);
  // h was not initialised, so the zero here and the empty user below must come from the decoder,
  // which fills in the fields that version 3 lacks.
  EXPECT_EQ(0u, h.nSequenceNumber);
  EXPECT_STREQ("a", h.abzTo);
  EXPECT_STREQ("b", h.abzFrom);
  EXPECT_STREQ("", h.abzUser);

  // Version 4: the user but no sequence number.
  Bytes v4 = Cat({{0x04, 0x02, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x00}, Text("a"), Text("b"), Text("cd")});
  EXPECT_EQ(v4, Encode(Make(UT_OPCODE_NO_MORE_DATA, "a", "b", "cd"), 4));
  ASSERT_EQ(0, Decode(v4, &h));
  EXPECT_STREQ("cd", h.abzUser);
  EXPECT_EQ(0u, h.nSequenceNumber);
}

TEST(UtHeaderTest, EncodeRefusesAShortBuffer) {
  UtHeader h = Make(UT_OPCODE_ACK, "", "", "");
  // Even with empty texts version 5 needs 12 + 3 = 15 bytes, so 14 is one short.
  uint8_t out[14];
  EXPECT_EQ(KIV_E_PARAMETER, UtHeader_Encode(out, sizeof out, &h));
}

TEST(UtHeaderTest, PeekLengthIsKeptWithinBounds) {
  // The length sits in bytes 2 and 3, high byte first: 600 is 0x0258 and is cut to 520, while 3 is
  // raised to 5. A value from 5 to 520 comes back unchanged.
  struct {
    uint16_t field;
    int expect;
  } cases[] = {{600, 520}, {521, 520}, {520, 520}, {15, 15}, {5, 5}, {3, 5}, {0, 5}};
  for (auto c : cases) {
    uint8_t b[10] = {5, 0, static_cast<uint8_t>(c.field >> 8), static_cast<uint8_t>(c.field)};
    EXPECT_EQ(c.expect, UtHeader_PeekLength(b)) << c.field;
  }
}

TEST(UtHeaderTest, TextOf255CharactersDecodesAnd256Fail) {
  std::string t255(255, 'x'), t256(256, 'x');
  auto header = [](const std::string& to, const std::string& from, const std::string& user) {
    // The stated length matches the bytes, so a 256-character text fails for its own size and not
    // for a wrong cbHeader. Three texts of 255 give 15 + 765 = 780, above the 520 that
    // UtHeader_PeekLength allows, so Decode must not apply that cap.
    int len = 15 + static_cast<int>(to.size() + from.size() + user.size());
    return Cat({{0x05, 0x00, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, 0, 0, 0, 0, 0, 0},
                Text(to), Text(from), Text(user)});
  };
  UtHeader h;
  ASSERT_EQ(0, Decode(header(t255, t255, t255), &h));
  EXPECT_EQ(t255, h.abzTo);
  EXPECT_EQ(t255, h.abzFrom);
  EXPECT_EQ(t255, h.abzUser);
  EXPECT_EQ(KIV_E_NOT_FOUND, Decode(header(t256, "", ""), &h));
  EXPECT_EQ(KIV_E_NOT_FOUND, Decode(header("", t256, ""), &h));
  EXPECT_EQ(KIV_E_NOT_FOUND, Decode(header("", "", t256), &h));
}

// Rows of malformed headers; each must fail with 2004 and read nothing
// past its length (the sanitizer build checks the bound).
TEST(UtHeaderTest, MalformedHeadersAreRefused) {
  struct Row {
    const char* why;
    Bytes bytes;
  };
  // cbHeader may disagree with the texts in either direction: texts that stop at 15 fail when it
  // says 16, and texts that need 16 fail when it says 15.
  Row rows[] = {
      {"version 1", Cat({{0x01, 0x00, 0x00, 0x0A, 0, 0, 0, 0}, Text(""), Text("")})},
      {"version 6", Cat({{0x06, 0x00, 0x00, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0}, Text(""), Text(""), Text("")})},
      {"version 0", Bytes(15, 0)},
      {"texts end one byte before cbHeader",
       Cat({{0x05, 0x00, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}, Text(""), Text(""), Text(""), {0}})},
      {"cbHeader shorter than the texts", Cat({{0x05, 0x00, 0x00, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0}, Text("a"),
                                                Text(""), Text("")})},
      {"no NUL after 'to' within the bytes", {0x05, 0x00, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 'd'}},
      {"'from' missing", Cat({{0x05, 0x00, 0x00, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0}, Text("")})},
      {"'User' missing", Cat({{0x05, 0x00, 0x00, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0}, Text(""), Text("")})},
      {"version 5 without room for the sequence number", {0x05, 0x00, 0x00, 0x0F, 0, 0, 0, 0, 0, 0}},
      {"fewer than 8 bytes", {0x05, 0x00, 0x00}},
      {"nothing", {}},
  };
  for (const Row& r : rows) {
    // Copy into an exact-size heap block so any over-read is caught.
    std::vector<uint8_t> exact(r.bytes);
    exact.shrink_to_fit();
    UtHeader h;
    // An empty vector may give a null data pointer, so the last row can also pass null with length
    // 0.
    EXPECT_EQ(KIV_E_NOT_FOUND, UtHeader_Decode(exact.data(), static_cast<int>(exact.size()), &h)) << r.why;
  }
}

TEST(UtHeaderTest, DecodeTakesUnknownOpcodesAndAnyPayloadLength) {
  // The transport object judges opcode and payload length, not the decoder.
  Bytes b = Cat({{0x05, 0x09, 0x00, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1}, Text(""), Text(""), Text("")});
  UtHeader h;
  ASSERT_EQ(0, Decode(b, &h));
  EXPECT_EQ(9u, h.nOpcode);
  EXPECT_EQ(0xFFFFFFFFu, h.cbPayload);
}

TEST(UtHeaderTest, CheckStringAndOpcodeNames) {
  std::string t255(255, 'y'), t256(256, 'y');
  EXPECT_TRUE(UtHeader_CheckString(""));
  EXPECT_TRUE(UtHeader_CheckString(t255.c_str()));
  EXPECT_FALSE(UtHeader_CheckString(t256.c_str()));

  // The index is the opcode: 5 shares its name with 0, and 7 and 8 lie past the named range and
  // give "?".
  const char* names[] = {"data", "register", "no more data", "ack", "register ack", "data", "register NoResend", "?",
                         "?"};
  for (uint32_t op = 0; op < 9; ++op) EXPECT_STREQ(names[op], UtHeader_OpcodeName(op)) << op;
}

TEST(UtHeaderTest, NewGivesAnInitialisedVersion5Record) {
  UtHeader* h = UtHeader_New(nullptr);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(5u, h->nVersion);
  EXPECT_EQ(0u, h->nOpcode + h->cbHeader + h->cbPayload + h->nSequenceNumber);
  EXPECT_STREQ("", h->abzTo);
  EXPECT_EQ(15, UtHeader_Size(h));
  UtHeader_Free(nullptr, h);
}

}  // namespace
