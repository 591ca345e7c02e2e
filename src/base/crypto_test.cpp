/*
 * Checks the Ed25519 verifier, the public key check and the test signer against known vectors,
 * then feeds them tampered, wrongly sized, malleable and unusual keys, expecting a plain true or
 * false and never an abort. Further cases cover one-shot, incremental and streamed SHA-256, Base64
 * and hex encoding, and strict decoding with its error offsets. Several tests index kRfc8032 by
 * position, so its order is part of the fixture.
 */
#include "base/crypto.h"

#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/ed25519.h"

namespace ostrel::base {
namespace {

// A malformed literal fails the current test through EXPECT_TRUE and yields an empty string
// instead of throwing from value(), so the remaining expectations still run.
std::string unhex(std::string_view h) {
  auto r = HexDecode(h);
  EXPECT_TRUE(r.has_value()) << h;
  return r.value_or("");
}

// RFC 8032 section 7.1, tests 1, 2, 3 and SHA(abc).
struct Ed25519Vector {
  // Every field but name is lower-case hex, decoded with unhex; an empty msg is the empty message.
  const char* name;
  const char* pub;
  const char* msg;
  const char* sig;
};
// Later tests rely on the order: entry 0 is used for the length, malleability and key-table
// checks, entry 2 for the concurrency test, and seeds[i] in the signing test belongs to entry i.
const Ed25519Vector kRfc8032[] = {
    {"test1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
     "5141438e7a100b"},
    {"test2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"test3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
    {"sha_abc", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
     "2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17a"
     "d9bef1177331a704"},
};

TEST(Ed25519Verify, Rfc8032VectorsAndTampering) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.name);
    std::string pub = unhex(v.pub), msg = unhex(v.msg), sig = unhex(v.sig);
    EXPECT_TRUE(Ed25519Verify(pub, msg, sig));

    // One extra byte changes SHA-512(R || A || M), so k and the recomputed R both change.
    std::string badMsg = msg + "x";
    EXPECT_FALSE(Ed25519Verify(pub, badMsg, sig));
    // test1's message is empty, so it has no first byte to flip.
    if (!msg.empty()) {
      std::string flipped = msg;
      flipped[0] ^= 1;
      EXPECT_FALSE(Ed25519Verify(pub, flipped, sig));
    }
    // Offsets 0 and 31 are the first and last bytes of R, and 32 and 63 those of S; each flip is
    // refused either by the canonical-S check or by the equation.
    for (size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
      std::string badSig = sig;
      badSig[at] ^= 0x01;
      EXPECT_FALSE(Ed25519Verify(pub, msg, badSig)) << "signature byte " << at;
    }
    std::string badPub = pub;
    // The altered y either fails checkedKeyPoint or names a different point A; both give false.
    badPub[5] ^= 0x20;
    EXPECT_FALSE(Ed25519Verify(badPub, msg, sig));
  }
}

TEST(Ed25519Verify, RefusesWrongLengthsAndNonCanonicalS) {
  const auto& v = kRfc8032[0];
  std::string pub = unhex(v.pub), sig = unhex(v.sig);
  // Every size check comes before decoding, so a key or signature one byte short, one byte long or
  // empty returns false at once.
  EXPECT_FALSE(Ed25519Verify("", "", sig));
  EXPECT_FALSE(Ed25519Verify(pub.substr(0, 31), "", sig));
  EXPECT_FALSE(Ed25519Verify(pub + '\0', "", sig));
  EXPECT_FALSE(Ed25519Verify(pub, "", ""));
  EXPECT_FALSE(Ed25519Verify(pub, "", sig.substr(0, 63)));
  EXPECT_FALSE(Ed25519Verify(pub, "", sig + '\0'));
  // The same signature with S + L (the group order): RFC 8032 requires S < L.
  std::string malleable =
      unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe"
            "24655141438e7a101b");
  // Since [L]B is the neutral point, [S+L]B equals [S]B and the equation would still hold; only
  // scalarIsCanonical, which compares S with L byte by byte from byte 31 down, refuses this
  // signature.
  EXPECT_FALSE(Ed25519Verify(pub, "", malleable));
}

// RFC 8032 section 7.1's secrets give its keys and signatures, and long messages (which
// libgcrypt's own Ed25519 cannot carry past 64 KiB) sign and verify like short ones.
TEST(Ed25519Sign, Rfc8032VectorsAndLongMessages) {
  // Ed25519 signing is deterministic, so each seed must reproduce the matching vector's public key
  // and signature byte for byte.
  const char* seeds[] = {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                         "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
                         "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
                         "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42"};
  for (size_t i = 0; i < std::size(seeds); ++i) {
    const auto& v = kRfc8032[i];
    SCOPED_TRACE(v.name);
    std::string seed = unhex(seeds[i]);
    EXPECT_EQ(HexEncode(testing::Ed25519PublicKey(seed)), v.pub);
    EXPECT_EQ(HexEncode(testing::Ed25519Sign(seed, unhex(v.msg))), v.sig);
  }
  std::string seed = unhex(seeds[0]), pub = testing::Ed25519PublicKey(seed);
  // For each length the middle byte is changed after signing (index 32765 for 65530), and the same
  // signature must then fail.
  for (size_t n : {size_t{65530}, size_t{65531}, size_t{1} << 20}) {
    SCOPED_TRACE(n);
    std::string msg(n, 'a');
    msg[n / 2] = 'b';
    std::string sig = testing::Ed25519Sign(seed, msg);
    EXPECT_TRUE(Ed25519Verify(pub, msg, sig));
    msg[n / 2] = 'c';
    EXPECT_FALSE(Ed25519Verify(pub, msg, sig));
  }
}

// Keys that libgcrypt cannot be handed: before the check, each of the first kind aborted the process.
TEST(Ed25519CheckPublicKey, Table) {
  // These strings must match the texts built in decodePoint and checkedKeyPoint exactly.
  const std::string notOnCurve = "ed25519: public key is not a point of the curve";
  const std::string smallOrder = "ed25519: public key is of small order";
  const std::string lowCoordinate = "ed25519: public key not supported: a coordinate below 2^192";
  struct Case {
    const char* name;
    const char* pub;
    std::string want;  // empty: accepted
  } cases[] = {
      {"rfc 8032 test1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", ""},
      {"sha_abc", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf", ""},
      // test1's point plus the point of order 2: mixed order is not small order.
      {"mixed order", "16a567fe7d4ef5482ab4012c369bf8c5f11e8d0c2559dcda50fde59708f8aee5", ""},
      {"x = p - 2", "3126711e11ef574692935381d2cd2bbab5dd113c4010f91fd7c4dd7b12bf43ba", ""},
      {"last four bytes zero", "dd5a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a6800000000", ""},
      // The eight points of small order, in their canonical encodings.
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000", smallOrder},
      {"order 2 (y = p - 1)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", smallOrder},
      {"order 4 (all zeros)", "0000000000000000000000000000000000000000000000000000000000000000", smallOrder},
      {"order 4, x odd", "0000000000000000000000000000000000000000000000000000000000000080", smallOrder},
      {"order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", smallOrder},
      {"order 8, x odd", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", smallOrder},
      {"order 8, other", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", smallOrder},
      {"order 8, other, x odd", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", smallOrder},
      // Valid points of large order whose coordinates libgcrypt mishandles.
      {"y = 3", "0300000000000000000000000000000000000000000000000000000000000000", lowCoordinate},
      {"x = 2", "3126711e11ef574692935381d2cd2bbab5dd113c4010f91fd7c4dd7b12bf431a", lowCoordinate},
      {"last eight bytes zero", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa623250000000000000000", lowCoordinate},
      // Encodings that name no point.
      {"identity with x odd", "0100000000000000000000000000000000000000000000000000000000000080", notOnCurve},
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", notOnCurve},
      {"y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", notOnCurve},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", notOnCurve},
      {"y = 2", "0200000000000000000000000000000000000000000000000000000000000000", notOnCurve},
      {"test1 with y + 3", "da5a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", notOnCurve},
  };
  // Every case is verified against test1's signature of the empty message.
  const auto& v = kRfc8032[0];
  const std::string sig = unhex(v.sig);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pub = unhex(c.pub);
    auto r = Ed25519CheckPublicKey(pub);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
    // Verification with any of them ends in an answer, never an abort.
    EXPECT_EQ(Ed25519Verify(pub, "", sig), std::string(c.pub) == v.pub);
    EXPECT_FALSE(Ed25519Verify(pub, "x", sig));
  }
  // The length check runs before CryptoInit and decoding, and the error names the length that was
  // actually given.
  EXPECT_EQ(Ed25519CheckPublicKey(std::string(31, '\x11')).error().text(), "ed25519: public key is 31 bytes, want 32");
  EXPECT_EQ(Ed25519CheckPublicKey("").error().text(), "ed25519: public key is 0 bytes, want 32");
}

// Four threads verify 20 times each, so 80 successes are expected. They share CryptoInit's
// once_flag and the static field() and groupOrder() values, while each call builds its own Group
// context.
TEST(Ed25519Verify, ConcurrentCallers) {
  const auto& v = kRfc8032[2];
  std::string pub = unhex(v.pub), msg = unhex(v.msg), sig = unhex(v.sig);
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (Ed25519Verify(pub, msg, sig)) ++good;
    });
  }
  // Destroying the jthreads joins them, so good is read only after every thread has finished.
  threads.clear();
  EXPECT_EQ(good.load(), 80);
}

TEST(Sha256, KnownDigestsAndPieces) {
  EXPECT_EQ(HexEncode(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::string big(100000, 'a');
  Sha256Hasher h;
  // Sum before any Update gives the digest of empty input.
  EXPECT_EQ(h.Sum(), Sha256(""));
  // The 7919-byte steps do not divide 100000: twelve full pieces cover 95028 bytes and substr
  // clamps the thirteenth to 4972.
  for (size_t i = 0; i < big.size(); i += 7919) h.Update(std::string_view(big).substr(i, 7919));
  EXPECT_EQ(h.Sum(), Sha256(big));
  // Sum does not end the hasher.
  h.Update("b");
  // Sum reads a gcry_md_copy of the handle, so the original keeps its state and goes on from all
  // 100000 bytes.
  EXPECT_EQ(h.Sum(), Sha256(big + "b"));
}

// An err_at of -1 means decoding must succeed.
struct B64Case {
  const char* in;
  std::string want;      // decoded bytes when ok
  long err_at = -1;      // offset in "illegal base64 data at input byte N", or -1
};

TEST(Base64Decode, Table) {
  // Offsets come from decodeQuantum. "Zg" stops at j == 2 with si == 2, giving 2 - 2 = 0. In
  // "Zm9v\nYg" the second group starts at 4, skips the newline and ends at 7 with two symbols,
  // giving 5. In "Zg=x" the byte after the first '=' is not '=', giving 2.
  const B64Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+w==", "\xfb"},
      {"//4=", "\xff\xfe"},
      // Line breaks are skipped anywhere, also inside and after the padding.
      {"Zm9v\r\nYmFy", "foobar"},
      {"Z\nm\r9\nv", "foo"},
      {"Zg=\n=", "f"},
      {"Zg==\r\n", "f"},
      {"\r\n", ""},
      // Unused bits after the last symbol are not checked (as the backend's encoder never sets them).
      {"QR==", "A"},
      // Padding is required.
      {"Zg", "", 0},
      {"Zm9vYg", "", 4},
      {"Zm9v\nYg", "", 5},
      {"Zg=", "", 3},
      {"Zm8", "", 0},
      // URL-safe alphabet and other foreign bytes.
      {"Zm-v", "", 2},
      {"Zm_v", "", 2},
      {"Zm9v!", "", 4},
      {" Zg==", "", 0},
      {"Zg== ", "", 4},
      // Misplaced padding and anything after it.
      {"=Zg=", "", 0},
      {"Z===", "", 1},
      {"Zg=x", "", 2},
      {"Zm8==", "", 4},
      {"Zg==Zg==", "", 4},
  };
  // "QR==" decodes as 16 << 18 | 17 << 12. Its top byte is 65, 'A', and the low four bits of R's
  // value 17 are dropped unchecked.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
    auto got = Base64Decode(c.in);
    if (c.err_at < 0) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(*got);
      EXPECT_EQ(got.error().text(), "illegal base64 data at input byte " + std::to_string(c.err_at));
    }
  }
}

TEST(Base64Encode, TableAndRoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb", "+w=="},
      {"\xff\xfe", "//4="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64Encode(in), want);

  // Lengths 0 to 69 cover every remainder modulo 3, and so every padding form, across many full
  // groups. The byte formula (i * 37 + n) & 0xFF gives bytes with the high bit set as well.
  for (size_t n = 0; n < 70; ++n) {
    std::string data;
    for (size_t i = 0; i < n; ++i) data += static_cast<char>((i * 37 + n) & 0xFF);
    auto back = Base64Decode(Base64Encode(data));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, data) << n;
  }
}

TEST(Hex, EncodeDecode) {
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  // The decoder accepts upper- and lower-case digits, while the encoder writes lower case only.
  EXPECT_EQ(HexDecode("0001ABff").value(), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(HexDecode("").value(), "");

  // When every pair is valid, the single leftover digit of "abc" gives the odd-length error. In
  // "00x" the leftover 'x' is itself invalid, so that offset is reported instead.
  const std::pair<const char*, const char*> bad[] = {
      {"abc", "hex: odd length hex string"},
      {"zz", "hex: invalid byte at input byte 0"},
      {"0g", "hex: invalid byte at input byte 1"},
      {"00 1", "hex: invalid byte at input byte 2"},
      {"00x", "hex: invalid byte at input byte 2"},
  };
  for (const auto& [in, want] : bad) {
    auto r = HexDecode(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().text(), want);
  }
}

}  // namespace

TEST(Sha256Stream, DigestsInPiecesOrFails) {
  std::string data(200000, 'x');
  std::size_t at = 0;
  // Each read hands over at most 1000 bytes even though Sha256Stream offers a 64 KiB buffer. When
  // at reaches 200000 the read returns 0, which ends the stream and yields the hex digest.
  std::string got = Sha256Stream([&](char* buf, std::size_t n) -> std::ptrdiff_t {
    std::size_t k = std::min<std::size_t>(n, std::min<std::size_t>(data.size() - at, 1000));
    data.copy(buf, k, at);
    at += k;
    return static_cast<std::ptrdiff_t>(k);
  });
  EXPECT_EQ(got, HexEncode(Sha256(data)));
  // A stream that ends at once gives the hex digest of empty input, not an empty string.
  EXPECT_EQ(Sha256Stream([](char*, std::size_t) -> std::ptrdiff_t { return 0; }),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  int calls = 0;
  // The first call fills the whole buffer and the second fails, so the result is empty even though
  // data was already hashed.
  EXPECT_EQ(Sha256Stream([&](char*, std::size_t n) -> std::ptrdiff_t { return ++calls == 1 ? static_cast<std::ptrdiff_t>(n) : -1; }),
            "");
}

}  // namespace ostrel::base
