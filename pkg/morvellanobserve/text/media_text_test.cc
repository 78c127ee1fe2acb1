#include "pkg/morvellanobserve/text/media_text.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "pkg/morvellanobserve/text/media_text_detail.h"
#include "pkg/morvellanobserve/text/text_detail.h"

namespace wispen::morvellanobserve {
namespace {

using detail::MediaTextReader;

const std::string kPngSig("\x89PNG\r\n\x1a\n", 8);

std::string Deflate(const std::string& data, int level = 9) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                      level),
            Z_OK);
  out.resize(size);
  return out;
}

// A zlib stream of `size` copies of `byte`, compressed piece by piece so the
// expanded form never exists in memory.
std::string Bomb(size_t size, char byte) {
  z_stream zs{};
  EXPECT_EQ(deflateInit(&zs, 9), Z_OK);
  std::string in(65536, byte), out, buf(65536, '\0');
  for (size_t left = size;;) {
    size_t n = left < in.size() ? left : in.size();
    left -= n;
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(n);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&zs, flush);
      out.append(buf.data(), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
    if (flush == Z_FINISH) {
      EXPECT_EQ(rc, Z_STREAM_END);
      break;
    }
  }
  deflateEnd(&zs);
  return out;
}

std::string BigEndian(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

std::string Chunk(const std::string& type, const std::string& data) {
  std::string crc_input = type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(crc_input.data()),
                    static_cast<uInt>(crc_input.size()));
  return BigEndian(static_cast<uint32_t>(data.size())) + type + data +
         BigEndian(static_cast<uint32_t>(crc));
}

// A PNG file with a header chunk, the given chunks and IEND.
std::string Png(const std::vector<std::string>& chunks) {
  std::string out = kPngSig + Chunk("IHDR", std::string(13, '\x01'));
  for (const auto& c : chunks) out += c;
  return out + Chunk("IEND", "");
}

std::string Z(const std::string& s) { return std::string(1, '\0') + s; }

std::string Obj(int n, const std::string& body) {
  return fmt::format("{} 0 obj\n{}\nendobj\n", n, body);
}

std::string StreamObj(int n, const std::string& dict, const std::string& data) {
  return fmt::format("{} 0 obj\n<<{} /Length {}>>\nstream\n{}\nendstream\nendobj\n", n, dict,
                     data.size(), data);
}

std::string Pdf(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  for (const auto& o : objects) out += o;
  return out + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

// A one-page document whose page has the given extra entries.
std::string OnePage(const std::string& page_entries, std::vector<std::string> more) {
  std::vector<std::string> objects = {
      Obj(1, "<< /Type /Catalog /Pages 2 0 R >>"),
      Obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"),
      Obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + page_entries + " >>"),
  };
  for (auto& o : more) objects.push_back(std::move(o));
  return Pdf(objects);
}

TEST(MediaText, Base64AndDataURLs) {
  const std::string png = Png({Chunk("tEXt", std::string("Comment\0hi there", 16))});
  // "iVBO..." style payload built from the bytes above.
  auto b64 = [](const std::string& bytes) {
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
      uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                   (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
      for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
    }
    if (bytes.size() - i == 1) {
      uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += "==";
    } else if (bytes.size() - i == 2) {
      uint32_t v =
          (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += kAlphabet[(v >> 6) & 63];
      out += "=";
    }
    return out;
  };
  const std::string encoded = b64(png);

  auto m = DecodeBase64Media(encoded, "  image/png \n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->media_type, "image/png");
  EXPECT_EQ(m->bytes, static_cast<int64_t>(png.size()));
  EXPECT_EQ(m->sha256.size(), 64u);
  EXPECT_EQ(m->text, "hi there");

  auto abc = DecodeBase64Media("YWJj", "text/plain");
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(abc->bytes, 3);
  EXPECT_EQ(abc->text, "");

  struct Case {
    std::string base64;
    bool ok;
    std::string bytes;
  };
  const Case cases[] = {
      {"", false, ""},           {"YQ==", true, "a"}, {"YWI=", true, "ab"},
      {"YW\r\nJj", true, "abc"}, {"\n", true, ""},    {"YQ", false, ""},  // unpadded
      {"YQ=", false, ""},                                                 // short padding
      {"Y===", false, ""},                                                // too much padding
      {"YQ==YWJj", false, ""},                                            // padding inside
      {"YW Jj", false, ""},                                               // a blank is not ignored
      {"YW-j", false, ""},                                                // URL alphabet
      {"YWJj\n", true, "abc"},
  };
  for (const auto& c : cases) {
    auto r = DecodeBase64Media(c.base64, "x");
    EXPECT_EQ(r.has_value(), c.ok) << c.base64;
    if (r && c.ok) {
      EXPECT_EQ(r->bytes, static_cast<int64_t>(c.bytes.size())) << c.base64;
    }
  }

  struct UrlCase {
    std::string url;
    bool ok;
    std::string type;
  };
  const UrlCase urls[] = {
      {"data:image/png;base64," + encoded, true, "image/png"},
      {"  data:image/png;base64," + encoded + "\n", true, "image/png"},
      {"data:;base64,YWJj", true, ""},
      {"DATA:image/png;base64," + encoded, false, ""},
      {"data:image/png," + encoded, false, ""},
      {"data:image/png;BASE64," + encoded, false, ""},
      {"data:image/png;base64", false, ""},
      {"data:image/png;base64,", false, ""},
      {"data:image/png;base64,@@@@", false, ""},
      {"image/png;base64," + encoded, false, ""},
  };
  for (const auto& u : urls) {
    auto r = DecodeDataURLMedia(u.url);
    EXPECT_EQ(r.has_value(), u.ok) << u.url.substr(0, 40);
    if (r && u.ok) {
      EXPECT_EQ(r->media_type, u.type);
    }
  }
  auto url = DecodeDataURLMedia("data:image/png;base64," + encoded);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, *m);
}

TEST(MediaText, TextHelpers) {
  EXPECT_EQ(detail::Latin1(std::string("caf\xE9\r\tx\x01\x7F\n", 10)), "caf\xC3\xA9\n\tx\n");
  EXPECT_EQ(detail::StripInvalidUTF8("a\xC3\xA9\xC3"
                                     "b\xED\xA0\x80"
                                     "c\xF0\x9F\x98\x80\xC0\xAF"),
            "a\xC3\xA9"
            "bc\xF0\x9F\x98\x80");
  EXPECT_EQ(detail::TrimSpace("\xC2\xA0 \t x y \xE3\x80\x80\n"), "x y");
  EXPECT_EQ(detail::TrimSpace("\xC2 x"), "\xC2 x");
  EXPECT_EQ(detail::TrimSpace(" \xE2\x80\x8B"), "\xE2\x80\x8B");  // zero width is not space
}

TEST(MediaText, ReaderAddCutsAtTheCap) {
  MediaTextReader r;
  r.Add("  one \n");
  r.Add(" \t ");
  r.Add("two");
  EXPECT_EQ(r.text, "one\ntwo");

  MediaTextReader cap;
  cap.Add(std::string(kMaxMediaText - 3, 'a'));
  // One newline, then room for two bytes: the three-byte character is split
  // and dropped, the ASCII letter before it kept.
  cap.Add(
      "b\xE2\x82\xAC"
      "c");
  EXPECT_EQ(cap.text.size(), kMaxMediaText - 1);
  EXPECT_EQ(cap.text.substr(cap.text.size() - 2), "\nb");
  EXPECT_FALSE(cap.Full());
  cap.Add("zzzz");
  EXPECT_EQ(cap.text.size(), kMaxMediaText);
  EXPECT_TRUE(cap.Full());
  cap.Add("more");
  EXPECT_EQ(cap.text.size(), kMaxMediaText);
}

TEST(MediaText, InflateIsBounded) {
  int64_t budget = 100;
  auto ok = detail::Inflate(Deflate("hello"), budget);
  EXPECT_TRUE(ok.usable);
  EXPECT_EQ(ok.data, "hello");
  EXPECT_EQ(budget, 95);

  // A bomb: 32 MiB of zeros in a few tens of kilobytes stops at the budget.
  std::string bomb = Bomb(32 << 20, '\0');
  ASSERT_LT(bomb.size(), 100000u);
  budget = kMediaInflateBudget;
  auto big = detail::Inflate(bomb, budget);
  EXPECT_TRUE(big.usable);
  EXPECT_EQ(big.data.size(), static_cast<size_t>(kMediaInflateBudget));
  EXPECT_EQ(budget, 0);
  auto none = detail::Inflate(Deflate("later"), budget);
  EXPECT_FALSE(none.usable);
  EXPECT_EQ(none.data, "");

  budget = 100;
  EXPECT_FALSE(detail::Inflate("not zlib at all", budget).usable);
  EXPECT_EQ(budget, 100);
  // Cut short: what was produced counts.
  std::string text(5000, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 % 26));
  std::string cut = Deflate(text);
  cut.resize(cut.size() / 2);
  budget = 100000;
  auto partial = detail::Inflate(cut, budget);
  EXPECT_TRUE(partial.usable);
  EXPECT_GT(partial.data.size(), 0u);
  EXPECT_LT(partial.data.size(), text.size());
  // Empty stream that ends cleanly is usable with no bytes.
  budget = 100;
  EXPECT_TRUE(detail::Inflate(Deflate(""), budget).usable);
  // A stream needing a preset dictionary fails.
  std::string dict_stream = Deflate("abc");
  unsigned cmf = static_cast<uint8_t>(dict_stream[0]);
  unsigned flg = (static_cast<uint8_t>(dict_stream[1]) & 0xC0u) | 0x20u;  // FDICT set
  flg |= (31 - (cmf * 256 + flg) % 31) % 31;
  dict_stream[1] = static_cast<char>(flg);
  budget = 100;
  EXPECT_FALSE(detail::Inflate(dict_stream, budget).usable);
}

TEST(MediaText, PngTextChunks) {
  const std::string deflated_hi = Deflate("zipped words");
  struct Case {
    std::string name;
    std::string png;
    std::string want;
  };
  const Case cases[] = {
      {"tEXt", Png({Chunk("tEXt", std::string("Title\0Hello", 11))}), "Hello"},
      {"empty keyword", Png({Chunk("tEXt", std::string("\0Hello", 6))}), ""},
      {"no zero byte", Png({Chunk("tEXt", "Hello")}), ""},
      {"latin1", Png({Chunk("tEXt", std::string("k\0caf\xE9", 6))}), "caf\xC3\xA9"},
      {"carriage return", Png({Chunk("tEXt", std::string("k\0a\rb", 5))}), "a\nb"},
      {"zTXt", Png({Chunk("zTXt", std::string("k\0", 2) + Z(deflated_hi))}), "zipped words"},
      {"zTXt method 1", Png({Chunk("zTXt", std::string("k\0\x01", 3) + deflated_hi)}), ""},
      {"zTXt garbage", Png({Chunk("zTXt", std::string("k\0\0", 3) + "garbage")}), ""},
      {"iTXt plain",
       Png({Chunk("iTXt", std::string("k\0\0\0en\0Titel\0gr\xC3\xBC\xC3"
                                      "n",
                                      19))}),
       "gr\xC3\xBCn"},
      {"iTXt compressed",
       Png({Chunk("iTXt", std::string("k\0\x01\0\0\0", 6) + Deflate("gr\xC3\xBCn"))}),
       "gr\xC3\xBCn"},
      {"iTXt without translated keyword", Png({Chunk("iTXt", std::string("k\0\0\0en", 6))}), ""},
      {"several pieces",
       Png({Chunk("tEXt", std::string("a\0one", 5)), Chunk("IDAT", std::string("x\0y", 3)),
            Chunk("tEXt", std::string("b\0  two  ", 9))}),
       "one\ntwo"},
      {"after IEND",
       Png({Chunk("tEXt", std::string("a\0one", 5)), Chunk("IEND", ""),
            Chunk("tEXt", std::string("b\0two", 5))}),
       "one"},
      {"length past the end",
       kPngSig + Chunk("tEXt", std::string("a\0one", 5)) + BigEndian(1000) + "tEXt" +
           std::string("b\0two", 5) + "crc!" + Chunk("tEXt", std::string("c\0three", 7)),
       "one"},
      {"no signature", "PNG" + Chunk("tEXt", std::string("a\0one", 5)), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaText(c.png), c.want) << c.name;
}

TEST(MediaText, PngContentBudgetIsShared) {
  // The first chunk spends the whole budget (zeros add no text); later
  // compressed chunks give nothing, plain chunks still count.
  std::string bomb = Bomb(8 << 20, '\0');
  std::string png = Png({Chunk("zTXt", std::string("k\0", 2) + Z(bomb)),
                         Chunk("zTXt", std::string("k\0", 2) + Z(Deflate("late"))),
                         Chunk("tEXt", std::string("k\0plain", 7))});
  MediaTextReader r;
  r.Png(png.substr(8));
  EXPECT_EQ(r.content_budget, 0);
  EXPECT_EQ(r.text, "plain");
}

TEST(MediaText, PayloadSizeCap) {
  auto sized = [](size_t total) {
    std::string head = kPngSig + Chunk("tEXt", std::string("k\0found", 7));
    std::string tail = Chunk("IEND", "");
    size_t filler = total - head.size() - tail.size() - 12;
    std::string out = head;
    out.reserve(total);
    out += BigEndian(static_cast<uint32_t>(filler));
    out += "fILL";
    out.append(filler, 'f');
    out += "crc!";
    out += tail;
    return out;
  };
  std::string exact = sized(kMaxMediaBytes);
  ASSERT_EQ(exact.size(), kMaxMediaBytes);
  EXPECT_EQ(MediaText(exact), "found");
  exact.push_back('x');
  EXPECT_EQ(MediaText(exact), "");
  EXPECT_EQ(DecodeMedia(exact, "image/png").bytes, static_cast<int64_t>(kMaxMediaBytes + 1));
}

TEST(MediaText, OutputCap) {
  std::string big(70000, 'w');
  std::string png = Png(
      {Chunk("tEXt", "k" + std::string(1, '\0') + big), Chunk("tEXt", std::string("k\0more", 6))});
  std::string text = MediaText(png);
  EXPECT_EQ(text, std::string(kMaxMediaText, 'w'));

  std::string content;
  for (int i = 0; i < 20000; ++i) content += fmt::format("({:05d}) Tj\n", i);
  std::string pdf = OnePage("/Contents 4 0 R", {StreamObj(4, "", content)});
  text = MediaText(pdf);
  EXPECT_EQ(text.size(), kMaxMediaText);
  EXPECT_TRUE(text.starts_with("00000\n00001\n"));
}

TEST(MediaText, PdfContentStrings) {
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"BT /F1 12 Tf 72 720 Td [(Hel) -20 (lo)] TJ ET", "Hello"},
      {"(a\\(b\\)) Tj", "a(b)"},
      {"(nested (paren) ok) Tj", "nested (paren) ok"},
      {"<48656C6C6F> Tj", "Hello"},
      {"<48656C6C6> Tj", "Hell`"},
      {"<48 65\n6c 6C 6f> Tj", "Hello"},
      {"(tab\\there) Tj", "tab\there"},
      {"(line\\\njoined) Tj", "linejoined"},
      {"(crlf\\\r\njoined) Tj", "crlfjoined"},
      {"(\\101\\102\\0103) Tj", "AB3"},  // \010 is a dropped control
      {"(\\501) Tj", "A"},               // 0501 modulo 256
      {"(caf\\351) Tj", "caf\xC3\xA9"},
      {"(\\q\\\\) Tj", "q\\"},
      {"% (comment) Tj\n(after) Tj", "after"},
      {"<< /MCID 0 >> BDC (marked) Tj EMC", "marked"},
      {"(one) Tj (two) Tj", "one\ntwo"},
      {"[(un) (closed)", "unclosed"},
      {"(open to the end", "open to the end"},
      {"0 0 m 10 10 l S", ""},
  };
  for (const auto& c : cases) {
    MediaTextReader r;
    r.PdfStrings(c.content);
    EXPECT_EQ(r.text, c.want) << c.content;
  }
}

TEST(MediaText, PdfStreams) {
  const std::string flate = "/Filter /FlateDecode";
  struct Case {
    std::string name;
    std::string pdf;
    std::string want;
  };
  const Case cases[] = {
      {"plain contents", OnePage("/Contents 4 0 R", {StreamObj(4, "", "BT (Hello page) Tj ET")}),
       "Hello page"},
      {"flate contents",
       OnePage("/Contents 4 0 R", {StreamObj(4, " " + flate, Deflate("BT (Deflated) Tj ET"))}),
       "Deflated"},
      {"flate in an array",
       OnePage("/Contents 4 0 R", {StreamObj(4, " /Filter [/FlateDecode]", Deflate("(Arr) Tj"))}),
       "Arr"},
      {"escaped filter name",
       OnePage("/Contents 4 0 R", {StreamObj(4, " /Filter /Flate#44ecode", Deflate("(Esc) Tj"))}),
       "Esc"},
      {"contents array in its own object",
       OnePage("/Contents 4 0 R", {Obj(4, "[5 0 R 6 0 R]"), StreamObj(5, "", "(first) Tj"),
                                   StreamObj(6, "", "(second) Tj")}),
       "first\nsecond"},
      {"DCT filter", OnePage("/Contents 4 0 R", {StreamObj(4, " /Filter /DCTDecode", "(no) Tj")}),
       ""},
      {"filter chain",
       OnePage("/Contents 4 0 R",
               {StreamObj(4, " /Filter [/FlateDecode /ASCII85Decode]", Deflate("(no) Tj"))}),
       ""},
      {"image XObject skipped, form read",
       OnePage("/Contents 4 0 R /Resources << /XObject << /Im1 5 0 R /Fm1 6 0 R >> >>",
               {StreamObj(4, "", "/Im1 Do /Fm1 Do (page) Tj"),
                StreamObj(5, " /Type /XObject /Subtype /Image /Width 1 /Height 1", "(pixels) Tj"),
                StreamObj(6, " /Type /XObject /Subtype /Form /BBox [0 0 1 1]", "(form) Tj")}),
       "page\nform"},
      {"resources in their own object",
       OnePage("/Contents 4 0 R /Resources 7 0 R",
               {StreamObj(4, "", "(page) Tj"), Obj(7, "<< /XObject << /Fm1 6 0 R >> >>"),
                StreamObj(6, " /Subtype /Form", "(form) Tj")}),
       "page\nform"},
      {"appearance stream",
       OnePage("/Contents 4 0 R /Annots [8 0 R]",
               {StreamObj(4, "", "(page) Tj"),
                Obj(8, "<< /Type /Annot /Subtype /Widget /AP << /N 9 0 R >> >>"),
                StreamObj(9, " /Type /XObject /Subtype /Form", "(field value) Tj")}),
       "page\nfield value"},
      {"unreferenced content stream read after referenced ones",
       OnePage("/Contents 5 0 R", {StreamObj(4, "", "(orphan) Tj"), StreamObj(5, "", "(page) Tj")}),
       "page\norphan"},
      {"invisible streams skipped",
       OnePage("/Contents 4 0 R", {StreamObj(4, "", "(page) Tj"),
                                   StreamObj(5, " /Type /Metadata /Subtype /XML", "(meta) Tj"),
                                   StreamObj(6, " /Length1 10", "(font program) Tj"),
                                   StreamObj(7, " /N 3", "(icc) Tj"),
                                   StreamObj(8, " /Type /EmbeddedFile", "(file) Tj"),
                                   StreamObj(10, " /Type /Pattern", "(pattern) Tj")}),
       "page\npattern"},
      {"not a PDF", "%PS-Adobe (Hello) show", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaText(c.pdf), c.want) << c.name;
}

TEST(MediaText, PdfObjectStreams) {
  // The page and its /Contents array live in a compressed object stream.
  std::string objects = "<< /Type /Page /Contents 11 0 R >> [5 0 R 6 0 R]";
  std::string index = "3 0 11 35 ";
  std::string data = index + objects;
  std::string dict =
      fmt::format(" /Type /ObjStm /N 2 /First {} /Filter /FlateDecode", index.size());
  std::string pdf =
      Pdf({Obj(1, "<< /Type /Catalog /Pages 2 0 R >>"), StreamObj(10, dict, Deflate(data)),
           StreamObj(5, " /Type /XObject /Subtype /Form", "(one) Tj"),
           StreamObj(6, " /Type /XObject /Subtype /Form", "(two) Tj")});
  EXPECT_EQ(MediaText(pdf), "one\ntwo");

  // An index whose /First lies beyond the data makes the structure
  // incomplete: the fallback then also reads the unreferenced streams that
  // are not page content (but never referenced images).
  std::string bad =
      fmt::format(" /Type /ObjStm /N 2 /First {} /Filter /FlateDecode", data.size() + 5);
  std::string broken =
      Pdf({StreamObj(10, bad, Deflate(data)), StreamObj(5, " /Subtype /Image", "(image) Tj"),
           StreamObj(6, " /Type /Metadata", "(meta) Tj")});
  EXPECT_EQ(MediaText(broken), "image\nmeta");
}

TEST(MediaText, PdfFallbackForDamagedFiles) {
  // An unclosed string in the middle makes the structure incomplete; the raw
  // scan then finds a stream object parsing never reached.
  std::string pdf = OnePage("/Contents 4 0 R", {StreamObj(4, "", "(page) Tj")}) +
                    "junk (unclosed\n9 0 obj\n<< >>\nstream\n(hidden) Tj\nendstream\n";
  EXPECT_EQ(MediaText(pdf), "page\nhidden");

  // A stream without "endstream" is read to the end of the file.
  std::string cut =
      "%PDF-1.4\n1 0 obj\n<< /Type /Page /Contents 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Length 99 >>\nstream\n(partial) Tj (text";
  EXPECT_EQ(MediaText(cut), "partial\ntext");

  // Images referenced as XObjects stay unread even in the fallback.
  std::string img =
      OnePage("/Contents 4 0 R /Resources << /XObject << /I 5 0 R >> >>",
              {StreamObj(4, "", "(page) Tj"), StreamObj(5, " /Subtype /Image", "(pixels) Tj")}) +
      "(unclosed";
  EXPECT_EQ(MediaText(img), "page");
}

TEST(MediaText, PdfBudgets) {
  // A content-stream bomb spends the content budget; later compressed content
  // yields nothing while plain content still counts. The object-stream budget
  // is separate.
  std::string bomb = Bomb(8 << 20, ' ');
  std::string pdf = OnePage("/Contents [4 0 R 5 0 R 6 0 R]",
                            {StreamObj(4, " /Filter /FlateDecode", bomb),
                             StreamObj(5, " /Filter /FlateDecode", Deflate("(late) Tj")),
                             StreamObj(6, "", "(plain) Tj")});
  MediaTextReader r;
  r.Pdf(pdf);
  EXPECT_EQ(r.text, "plain");
  EXPECT_EQ(r.content_budget, 0);
  EXPECT_EQ(r.object_stream_budget, kMediaInflateBudget);

  // An object stream that inflates to the whole budget is refused.
  std::string huge = "1 0 " + std::string(2 << 20, ' ');
  std::string dict = " /Type /ObjStm /N 1 /First 4 /Filter /FlateDecode";
  MediaTextReader o;
  o.Pdf(Pdf({StreamObj(10, dict, Deflate(huge, 1)), StreamObj(5, "", "(still read) Tj")}));
  EXPECT_EQ(o.object_stream_budget, 0);
  EXPECT_EQ(o.text, "still read");
}

TEST(MediaText, PdfReferenceMapIsBounded) {
  // More than 65536 distinct references: the map stops growing, the file
  // counts as incomplete, and extraction still ends with the page text.
  std::string refs = "[";
  for (int i = 0; i < 70000; ++i) refs += fmt::format("{} 0 R ", 100 + i);
  refs += "]";
  std::string pdf = OnePage("/Contents 4 0 R /XObject " + refs, {StreamObj(4, "", "(page) Tj")});
  EXPECT_EQ(MediaText(pdf), "page");
}

}  // namespace
}  // namespace wispen::morvellanobserve
