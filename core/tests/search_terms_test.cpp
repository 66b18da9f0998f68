#include "kelo_core/search.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kelo_core/text.hpp"
#include "siphash.hpp"

namespace search_terms_test {

namespace {

using kelo_core::search::document_terms;
using kelo_core::search::Document;
using kelo_core::search::FieldFreq;

const std::string kNote = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
const std::string kAttachment = "att:" + std::string(64, 'a') + ":" + kNote;

const std::string kProse =
    "The service keeps its database connections in a pool. When all the connections are taken, new "
    "requests wait until one is returned, so a slow query holds up everything behind it. We should watch "
    "how long requests wait and raise the limit when the waiting grows.\n";
const std::string kGerman =
    "Die Häuser der Altstadt wurden im vergangenen Jahrhundert mehrmals umgebaut. Größere Fenster, neue "
    "Dächer und breitere Straßen veränderten das Bild der Stadt, doch die Bewohner erinnern sich gern an "
    "die engen Gassen ihrer Kindheit.\n";
std::string table_rows(std::size_t bytes) {
  std::string t = "| host | port | mask |\n|---|---|---|\n";
  for (int i = 0; t.size() < bytes; ++i)
    t += "| 10.0." + std::to_string(i % 7) + "." + std::to_string(i) + " | " + std::to_string(5432 + i) + " | " +
         std::to_string(16 + i % 8) + " |\n";
  return t;
}
std::string repeat_to(const std::string& s, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += s;
  return out;
}
struct Text {
  const char* name;
  bool attachment;
  std::string title;
  std::string body;
};
std::vector<Text> texts() {
  std::string long_word(300, 'a');
  std::string long_accented;
  for (int i = 0; i < 150; ++i) long_accented += i % 2 ? "\xC3\xA9" : "X";
  return {
      {"empty", false, "", ""},
      {"ascii_english", false, "Running Notes",
       "Running shoes were running fast through the Streets of London, RUNNING again and again"},
      {"ascii_short_no_language", false, "Two words", "three more"},
      {"numbers_and_versions", false, "Release v2.0",
       "Version 3.14159 of x86_64 build 2026-12-18 costs 1e10 units; call 555-0100 or 0x1F, 007 agents"},
      {"apostrophes_and_hyphens", false, "", "don't re-run the well-known O'Brien's e-mail follow-up today"},
      {"accented_french", false, "Café", "Le café était très fermé à l'époque où nous étions là-bas, hélas"},
      {"german", false, "Häuser",
       "Die Häuser der Straße waren größer als die ÜBERGÄNGE im Süden der Stadt und die Bürger freuten sich"},
      {"turkish", false, "",
       "İstanbul bu yıl çok güzel bir şehir olarak kaldı ve biz orada yaşamaktan mutluyuz, IŞIK ılık akşamları "
       "çocuklarımız okullarına gidiyorlar ve evlerimize dönüyoruz"},
      {"cjk_and_hangul", false, "東京",
       "東京都の天気は晴れです。中文测试，한국어 텍스트 and some English words here"},
      {"mixed_scripts", false, "Mixed",
       "Hello мир Привет κόσμος ΟΔΟΣ σοφός Straße ǅemal ﬁne ＡＢＣ ３ Ⅻ ½ ² ١٢٣"},
      {"greek_final_sigma_and_dotted_i", false, "ΣΊΣΥΦΟΣ", "ΣΊΣΥΦΟΣ İi Iı ΌΣΟΣ σσσ Σ"},
      {"combining_marks", false, "Cafe\xCC\x81",
       "Cafe\xCC\x81 e\xCC\x81te\xCC\x81 nin\xCC\x83o A\xCC\x8A x\xCC\x81y q\xCC\x88 \xE1\xBA\x9B\xCC\xA3 "
       "\xCC\x81lead \xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7"},
      {"emoji_and_joiners", false, "", "family \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 emoji \xF0\x9F\x98\x80 text and more words"},
      {"invalid_utf8", false, "bad\xFF title", "abc\xFF def\xC3 ghi \xED\xA0\x80 end words here now caf\xC3\xA9"},
      {"long_words", false, long_word, long_word + " " + long_accented + " " + std::string(70000, 'Z') + " fin"},
      {"attachment_text", true, "ignored title", "Café Ärger naïve résumé façade FACADE cafe"},
      {"attachment_short", true, "Title Words Here", "one"},
      {"english_after_table", false, "Database notes", table_rows(2600) + kProse},
      {"english_between_tables", false, "", repeat_to(table_rows(2600) + kProse, 200 * 1024)},
      {"german_long", false, "Altstadt", repeat_to(kGerman, 5000)},
      {"mixed_long", false, "", repeat_to(kProse + kGerman, 3000)},
  };
}

// What each text became before the tokeniser was reworked for speed. Terms
// are what a stored index holds and what a query is matched against, so the
// same text must keep giving exactly these: its token count, language, the
// number of distinct terms and an FNV-1a digest of the sorted listing
// ("term title/body" lines), with the listing itself where it is short.
struct Expected {
  const char* name;
  std::uint32_t len;
  const char* lang;  // "" for none
  std::size_t terms;
  std::uint64_t digest;
  const char* listing;  // null when long
};
const Expected kExpected[] = {
    {"empty", 0, "", 0, 0x14650fb0739d0383ULL, ""},
    {"ascii_english", 16, "en", 16, 0xd7f3ed219df3ab9aULL, "again 0/2\x0A""and 0/1\x0A""fast 0/1\x0A""london 0/1\x0A""note 1/0\x0A""notes 1/0\x0A""of 0/1\x0A""run 1/3\x0A""running 1/3\x0A""shoe 0/1\x0A""shoes 0/1\x0A""street 0/1\x0A""streets 0/1\x0A""the 0/1\x0A""through 0/1\x0A""were 0/1\x0A"""},
    {"ascii_short_no_language", 4, "", 4, 0xdf68f3e5d200a277ULL, "more 0/1\x0A""three 0/1\x0A""two 1/0\x0A""words 1/0\x0A"""},
    {"numbers_and_versions", 23, "en", 27, 0xdf465fb56e46bd39ULL, "0 1/0\x0A""007 0/1\x0A""0100 0/1\x0A""0x1f 0/1\x0A""12 0/1\x0A""14159 0/1\x0A""18 0/1\x0A""1e10 0/1\x0A""2026 0/1\x0A""3 0/1\x0A""555 0/1\x0A""64 0/1\x0A""agent 0/1\x0A""agents 0/1\x0A""build 0/1\x0A""call 0/1\x0A""cost 0/1\x0A""costs 0/1\x0A""of 0/1\x0A""or 0/1\x0A""releas 1/0\x0A""release 1/0\x0A""unit 0/1\x0A""units 0/1\x0A""v2 1/0\x0A""version 0/1\x0A""x86 0/1\x0A"""},
    {"apostrophes_and_hyphens", 15, "en", 15, 0xc814c66173fef071ULL, "brien 0/1\x0A""don 0/1\x0A""e 0/1\x0A""follow 0/1\x0A""known 0/1\x0A""mail 0/1\x0A""o 0/1\x0A""re 0/1\x0A""run 0/1\x0A""s 0/1\x0A""t 0/1\x0A""the 0/1\x0A""today 0/1\x0A""up 0/1\x0A""well 0/1\x0A"""},
    {"accented_french", 15, "", 24, 0x14e7644c46109f30ULL, "bas 0/1\x0A""caf\xC3""\xA9"" 1/1\x0A""ferm\xC3""\xA9"" 0/1\x0A""h\xC3""\xA9""las 0/1\x0A""l 0/1\x0A""le 0/1\x0A""l\xC3""\xA0"" 0/1\x0A""nous 0/1\x0A""o\xC3""\xB9"" 0/1\x0A""tr\xC3""\xA8""s 0/1\x0A""~a 0/1\x0A""~cafe 1/1\x0A""~epoque 0/1\x0A""~etait 0/1\x0A""~etions 0/1\x0A""~ferme 0/1\x0A""~helas 0/1\x0A""~la 0/1\x0A""~ou 0/1\x0A""~tres 0/1\x0A""\xC3""\xA0"" 0/1\x0A""\xC3""\xA9""poque 0/1\x0A""\xC3""\xA9""tait 0/1\x0A""\xC3""\xA9""tions 0/1\x0A"""},
    {"german", 19, "de", 28, 0xca0f9c789d132733ULL, "als 0/1\x0A""burg 0/1\x0A""b\xC3""\xBC""rger 0/1\x0A""der 0/2\x0A""die 0/3\x0A""freut 0/1\x0A""freuten 0/1\x0A""gross 0/1\x0A""gr\xC3""\xB6""\xC3""\x9F""er 0/1\x0A""haus 1/1\x0A""h\xC3""\xA4""user 1/1\x0A""im 0/1\x0A""sich 0/1\x0A""stadt 0/1\x0A""strass 0/1\x0A""stra\xC3""\x9F""e 0/1\x0A""sud 0/1\x0A""s\xC3""\xBC""den 0/1\x0A""ubergang 0/1\x0A""und 0/1\x0A""war 0/1\x0A""waren 0/1\x0A""~burger 0/1\x0A""~gro\xC3""\x9F""er 0/1\x0A""~hauser 1/1\x0A""~suden 0/1\x0A""~ubergange 0/1\x0A""\xC3""\xBC""berg\xC3""\xA4""nge 0/1\x0A"""},
    {"turkish", 23, "tr", 51, 0x1d8ecea473b39d16ULL, nullptr},
    {"cjk_and_hangul", 10, "", 13, 0xa8b3188cac821c28ULL, "and 0/1\x0A""english 0/1\x0A""here 0/1\x0A""some 0/1\x0A""words 0/1\x0A""~\xE1""\x84""\x90""\xE1""\x85""\xA6""\xE1""\x86""\xA8""\xE1""\x84""\x89""\xE1""\x85""\xB3""\xE1""\x84""\x90""\xE1""\x85""\xB3"" 0/1\x0A""~\xE1""\x84""\x92""\xE1""\x85""\xA1""\xE1""\x86""\xAB""\xE1""\x84""\x80""\xE1""\x85""\xAE""\xE1""\x86""\xA8""\xE1""\x84""\x8B""\xE1""\x85""\xA5"" 0/1\x0A""~\xE6""\x9D""\xB1""\xE4""\xBA""\xAC""\xE9""\x83""\xBD""\xE3""\x81""\xAE""\xE5""\xA4""\xA9""\xE6""\xB0""\x97""\xE3""\x81""\xAF""\xE6""\x99""\xB4""\xE3""\x82""\x8C""\xE3""\x81""\xA6""\xE3""\x81""\x99"" 0/1\x0A""\xE4""\xB8""\xAD""\xE6""\x96""\x87""\xE6""\xB5""\x8B""\xE8""\xAF""\x95"" 0/1\x0A""\xE6""\x9D""\xB1""\xE4""\xBA""\xAC"" 1/0\x0A""\xE6""\x9D""\xB1""\xE4""\xBA""\xAC""\xE9""\x83""\xBD""\xE3""\x81""\xAE""\xE5""\xA4""\xA9""\xE6""\xB0""\x97""\xE3""\x81""\xAF""\xE6""\x99""\xB4""\xE3""\x82""\x8C""\xE3""\x81""\xA7""\xE3""\x81""\x99"" 0/1\x0A""\xED""\x85""\x8D""\xEC""\x8A""\xA4""\xED""\x8A""\xB8"" 0/1\x0A""\xED""\x95""\x9C""\xEA""\xB5""\xAD""\xEC""\x96""\xB4"" 0/1\x0A"""},
    {"mixed_scripts", 16, "", 18, 0x38643579da3b7416ULL, "hello 0/1\x0A""mixed 1/0\x0A""stra\xC3""\x9F""e 0/1\x0A""~\xCE""\xBA""\xCE""\xBF""\xCF""\x83""\xCE""\xBC""\xCE""\xBF""\xCF""\x82"" 0/1\x0A""~\xCF""\x83""\xCE""\xBF""\xCF""\x86""\xCE""\xBF""\xCF""\x82"" 0/1\x0A""\xC2""\xB2"" 0/1\x0A""\xC2""\xBD"" 0/1\x0A""\xC7""\x86""emal 0/1\x0A""\xCE""\xBA""\xCF""\x8C""\xCF""\x83""\xCE""\xBC""\xCE""\xBF""\xCF""\x82"" 0/1\x0A""\xCE""\xBF""\xCE""\xB4""\xCE""\xBF""\xCF""\x82"" 0/1\x0A""\xCF""\x83""\xCE""\xBF""\xCF""\x86""\xCF""\x8C""\xCF""\x82"" 0/1\x0A""\xD0""\xBC""\xD0""\xB8""\xD1""\x80"" 0/1\x0A""\xD0""\xBF""\xD1""\x80""\xD0""\xB8""\xD0""\xB2""\xD0""\xB5""\xD1""\x82"" 0/1\x0A""\xD9""\xA1""\xD9""\xA2""\xD9""\xA3"" 0/1\x0A""\xE2""\x85""\xBB"" 0/1\x0A""\xEF""\xAC""\x81""ne 0/1\x0A""\xEF""\xBC""\x93"" 0/1\x0A""\xEF""\xBD""\x81""\xEF""\xBD""\x82""\xEF""\xBD""\x83"" 0/1\x0A"""},
    {"greek_final_sigma_and_dotted_i", 7, "", 9, 0xf6808b3e736bf74dULL, "i\xC4""\xB1"" 0/1\x0A""i\xCC""\x87""i 0/1\x0A""~ii 0/2\x0A""~\xCE""\xBF""\xCF""\x83""\xCE""\xBF""\xCF""\x82"" 0/1\x0A""~\xCF""\x83""\xCE""\xB9""\xCF""\x83""\xCF""\x85""\xCF""\x86""\xCE""\xBF""\xCF""\x82"" 1/1\x0A""\xCF""\x83"" 0/1\x0A""\xCF""\x83""\xCE""\xAF""\xCF""\x83""\xCF""\x85""\xCF""\x86""\xCE""\xBF""\xCF""\x82"" 1/1\x0A""\xCF""\x83""\xCF""\x83""\xCF""\x83"" 0/1\x0A""\xCF""\x8C""\xCF""\x83""\xCE""\xBF""\xCF""\x82"" 0/1\x0A"""},
    {"combining_marks", 10, "", 18, 0x5e330722315cf008ULL, "caf\xC3""\xA9"" 1/1\x0A""ni\xC3""\xB1""o 0/1\x0A""q\xCC""\x88"" 0/1\x0A""x\xCC""\x81""y 0/1\x0A""~a 0/1\x0A""~cafe 1/1\x0A""~ete 0/1\x0A""~lead 0/1\x0A""~nino 0/1\x0A""~q 0/1\x0A""~xy 0/1\x0A""~\xC5""\xBF"" 0/1\x0A""~\xE0""\xA4""\x95""\xE0""\xA4""\xB7"" 0/1\x0A""\xC3""\xA5"" 0/1\x0A""\xC3""\xA9""t\xC3""\xA9"" 0/1\x0A""\xCC""\x81""lead 0/1\x0A""\xE0""\xA4""\x95""\xE0""\xA5""\x8D""\xE0""\xA4""\xB7"" 0/1\x0A""\xE1""\xBA""\x9B""\xCC""\xA3"" 0/1\x0A"""},
    {"emoji_and_joiners", 6, "en", 8, 0xeef39cf2aa5f4991ULL, "and 0/1\x0A""emoji 0/1\x0A""famili 0/1\x0A""family 0/1\x0A""more 0/1\x0A""text 0/1\x0A""word 0/1\x0A""words 0/1\x0A"""},
    {"invalid_utf8", 10, "", 11, 0xc244c72b0e5d008cULL, "abc 0/1\x0A""bad 1/0\x0A""caf\xC3""\xA9"" 0/1\x0A""def 0/1\x0A""end 0/1\x0A""ghi 0/1\x0A""here 0/1\x0A""now 0/1\x0A""title 1/0\x0A""words 0/1\x0A""~cafe 0/1\x0A"""},
    {"long_words", 5, "", 5, 0x76faca36a2b52d4cULL, nullptr},
    {"attachment_text", 7, "", 15, 0xb1af04ef0e8222a8ULL, "arger 0/1\x0A""cafe 0/2\x0A""caf\xC3""\xA9"" 0/1\x0A""facade 0/2\x0A""fa\xC3""\xA7""ade 0/1\x0A""naive 0/1\x0A""na\xC3""\xAF""ve 0/1\x0A""resume 0/1\x0A""r\xC3""\xA9""sum\xC3""\xA9"" 0/1\x0A""~arger 0/1\x0A""~cafe 0/1\x0A""~facade 0/1\x0A""~naive 0/1\x0A""~resume 0/1\x0A""\xC3""\xA4""rger 0/1\x0A"""},
    {"attachment_short", 1, "", 1, 0x2481a4a59854a9d9ULL, "one 0/1\x0A"""},
    {"english_after_table", 645, "en", 252, 0x52b9bc8003ea6bf9ULL, nullptr},
    {"english_between_tables", 46296, "en", 250, 0xd1cd8d86eb748476ULL, nullptr},
    {"german_long", 749, "de", 51, 0xa877fe33ad325c8cULL, nullptr},
    {"mixed_long", 560, "de", 96, 0x1717f236e10e5d07ULL, nullptr},
};

struct Listed {
  std::size_t count = 0;
  std::string listing;
};

Listed listing_of(const kelo_core::search::TermList& terms) {
  const std::map<std::string, FieldFreq> sorted(terms.begin(), terms.end());
  Listed out{sorted.size(), {}};
  for (const auto& [term, f] : sorted)
    out.listing += term + " " + std::to_string(f.title) + "/" + std::to_string(f.body) + "\n";
  return out;
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// A document's terms as a list grows them: one by one and many at once, its
// entries and its texts each outgrowing their room alone or together, at
// every length a text is copied differently; then through copies and moves
// (a list moved from is empty, one assigned over holds only what it was
// given), and wiped, every text byte zero.
TEST(SearchTerms, ATermListKeepsItsTermsAsItGrowsAndMoves) {
  using kelo_core::search::TermList;
  using Terms = std::vector<std::pair<std::string, FieldFreq>>;
  struct Row {
    const char* name;
    std::size_t terms;
    std::size_t letters;  // of each term; 0: the k-th has 1 + k % 40
    std::size_t reserve_terms, reserve_bytes;
  };
  const Row rows[] = {
      {"many short terms", 300, 3, 0, 0},
      {"a few long terms", 6, 300, 0, 0},
      {"every length", 120, 0, 0, 0},
      {"room for too few", 80, 0, 5, 20},
      {"room for them all", 80, 0, 80, 80 * 41},
  };
  const auto listed = [](const TermList& l) {
    Terms out;
    for (const auto& [t, f] : l) out.emplace_back(std::string(t), f);
    return out;
  };
  for (const Row& row : rows) {
    Terms want;
    for (std::size_t k = 0; k < row.terms; ++k) {
      std::string t(row.letters ? row.letters : 1 + k % 40, 'a');
      for (std::size_t i = 0, n = k; i < t.size(); ++i, n = n / 26 + i) t[i] = static_cast<char>('a' + n % 26);
      want.emplace_back(t, FieldFreq{static_cast<std::uint32_t>(k % 3), static_cast<std::uint32_t>(k)});
    }
    TermList list;
    list.reserve(row.reserve_terms, row.reserve_bytes);
    const std::size_t half = want.size() / 2;
    for (std::size_t k = 0; k < half; ++k) list.append(want[k].first, want[k].second);
    list.append_all(want.size() - half, [&](std::size_t i) {
      return std::pair<std::string_view, FieldFreq>(want[half + i].first, want[half + i].second);
    });
    EXPECT_EQ(list.size(), want.size()) << row.name;
    EXPECT_EQ(listed(list), want) << row.name;
    EXPECT_TRUE(list.contains(want.back().first)) << row.name;

    TermList copy = list;
    EXPECT_EQ(listed(copy), want) << row.name;
    TermList moved = std::move(copy);
    EXPECT_EQ(listed(moved), want) << row.name;
    EXPECT_TRUE(copy.empty() && copy.begin() == copy.end()) << row.name;
    TermList over;
    over.append("stale", {1, 1});
    over = moved;
    EXPECT_EQ(listed(over), want) << row.name;
    over = std::move(moved);
    EXPECT_EQ(listed(over), want) << row.name;
    EXPECT_TRUE(moved.empty()) << row.name;
    // A list moved from takes terms again.
    moved.append("again", {0, 1});
    EXPECT_EQ(listed(moved), (Terms{{"again", {0, 1}}})) << row.name;

    list.wipe();
    std::size_t nonzero = 0;
    for (const auto& [t, f] : list)
      for (const char c : t) nonzero += c != 0;
    EXPECT_EQ(nonzero, 0u) << row.name;
  }
}

// Alone, then through a stem memo (a rebuild's path): on its first pass the
// memo is filled, on the second every kept stem comes from it.
TEST(SearchTerms, TextsGiveTheTermsTheyAlwaysGave) {
  const auto all = texts();
  ASSERT_EQ(all.size(), std::size(kExpected));
  kelo_core::search::StemMemo memo;
  for (const char* how : {"alone", "memo filled", "memo read"}) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Text& t = all[i];
      const Expected& e = kExpected[i];
      ASSERT_STREQ(t.name, e.name);
      const Document doc{t.attachment ? kAttachment : kNote, t.title, t.body};
      const auto d = how[0] == 'a' ? document_terms(doc) : document_terms(doc, &memo);
      const Listed got = listing_of(d.terms);
      EXPECT_EQ(d.len, e.len) << e.name << ", " << how;
      EXPECT_EQ(d.lang.value_or(""), e.lang) << e.name << ", " << how;
      EXPECT_EQ(got.count, e.terms) << e.name << ", " << how;
      if (e.listing) {
        EXPECT_EQ(got.listing, e.listing) << e.name << ", " << how;
      }
      EXPECT_EQ(fnv1a(got.listing), e.digest) << e.name << ", " << how;
    }
  }
}

// A memo keyed as an index is hands it each term's hash, in the terms'
// order, as the index would work them out; an index given them finds what
// it finds when it tokenises the notes itself. A memo of its own key hands
// none. On the second pass the hashes of every word the memo kept, and of
// its stem, come from the memo. Another index hashes them anew.
TEST(SearchTerms, AKeyedMemoHandsTheIndexItsHashes) {
  const auto all = texts();
  kelo_core::search::InvertedIndex built, given;
  kelo_core::search::StemMemo keyed(given.term_key());
  kelo_core::search::StemMemo own;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Text& t = all[i];
      const std::string id = t.attachment ? kAttachment : "0190a1b2-c3d4-7e5f-8a6b-" + std::to_string(100000000000 + i);
      const Document doc{id, t.title, t.body};
      auto d = document_terms(doc, &keyed);
      auto check = d;
      check.hashes.clear();
      given.hash_terms(check);
      EXPECT_EQ(d.hashes, check.hashes) << t.name << ", pass " << pass;
      EXPECT_EQ(d.hashed_with, check.hashed_with) << t.name << ", pass " << pass;
      auto other = d;
      auto other_fresh = d;
      other_fresh.hashes.clear();
      built.hash_terms(other);
      built.hash_terms(other_fresh);
      EXPECT_EQ(other.hashes, other_fresh.hashes) << t.name;
      EXPECT_EQ(other.hashed_with, built.term_key().key) << t.name;
      EXPECT_TRUE(document_terms(doc, &own).hashes.empty()) << t.name;
      if (pass > 0) continue;
      built.add(doc);
      given.add_prepared(doc, std::move(d));
    }
  }
  const auto hits = [](const std::vector<kelo_core::search::SearchHit>& h) {
    std::vector<std::pair<std::string, float>> out;
    for (const auto& x : h) out.emplace_back(x.doc_id, x.score);
    return out;
  };
  for (const char* q : {"running", "run", "haus", "cafe", "caf\xC3\xA9", "istanbul", "host", "zzz"}) {
    EXPECT_EQ(hits(built.query_exact(q)), hits(given.query_exact(q))) << q;
    EXPECT_EQ(hits(built.query_folded(q)), hits(given.query_folded(q))) << q;
  }
  EXPECT_FALSE(built.query_exact("running").empty());
}

// The tables' text compare, which reads a short text as two overlapping
// loads (or, under four bytes, its first, middle and last byte): a wrong
// answer would show only where two texts' hashes collide, so it is checked
// here, at every length up to past sixteen, with one byte changed at every
// place, against the same bytes elsewhere and against a length one longer.
TEST(SearchTerms, TextCompareSeesEveryByteAtEveryLength) {
  using kelo_core::search::detail::same_text;
  for (std::size_t len = 0; len <= 40; ++len) {
    std::string a(len + 1, 'x');
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>('a' + (i * 7) % 26);
    const std::string copy = a;
    const std::string_view word(a.data(), len);
    EXPECT_TRUE(same_text(word, std::string_view(copy.data(), len))) << len;
    EXPECT_FALSE(same_text(word, std::string_view(copy.data(), len + 1))) << len;
    for (std::size_t at = 0; at < len; ++at) {
      std::string other = copy;
      other[at] = static_cast<char>(other[at] ^ 0x20);
      EXPECT_FALSE(same_text(word, std::string_view(other.data(), len))) << len << " at " << at;
    }
  }
}

// A word of up to sixteen bytes with sixteen readable from its start is
// placed by one masked load; one nearer its text's end, by loads of its own
// bytes. Both must place it alike, or the word is counted twice.
TEST(SearchTerms, QuickHashIsTheSameReadWholeOrByItsBytes) {
  using namespace kelo_core::search::detail;
  std::mt19937 rng(20261231);
  std::array<unsigned char, 16> key{};
  for (auto& b : key) b = static_cast<unsigned char>(rng());
  const QuickSeed seed(key);
  std::string text(48, '\0');
  for (int trial = 0; trial < 8; ++trial) {
    for (char& c : text) c = static_cast<char>(rng());
    for (std::size_t n = 0; n <= 16; ++n) {
      const std::string_view word(text.data() + 8, n);
      EXPECT_EQ(quick_hash16(seed, load_word16(word.data(), n), n), quick_hash(seed, word)) << "length " << n;
    }
  }
}

// Each length up to past sixteen: the word capitalised and lower-case at
// the start of the body, where sixteen bytes follow them, lower-case at its
// very end, where they do not, and in a short title. Every occurrence
// counts for the one term.
TEST(SearchTerms, AWordCountsAsOneWhereverItStandsInItsText) {
  const std::string letters = "Kelonotesarekeptsafe";
  for (std::size_t n = 1; n <= 18; ++n) {
    const std::string word = letters.substr(0, n);
    std::string lower = word;
    lower[0] = 'k';
    for (const char* end : {"", ".", "!\n"}) {
      const std::string body = word + " " + lower + " 12 34 56 78 90 12 34 56 " + lower + end;
      const auto d = document_terms(Document{kNote, lower, body});
      std::optional<FieldFreq> got;
      for (const auto& [term, freq] : d.terms)
        if (term == lower) got = freq;
      ASSERT_TRUE(got.has_value()) << lower;
      EXPECT_EQ(*got, (FieldFreq{1, 3})) << lower << " ending '" << end << "'";
    }
  }
}

// The tables' keyed hash against SipHash-1-3 as its definition reads (the
// message as little-endian words, the last holding the length in its top
// byte), at every length a word's tail can take, under two keys.
TEST(SearchTerms, KeyedHashIsSipHash13AtEveryLength) {
  const auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  const auto reference = [&](const std::array<unsigned char, 16>& key, const std::string& m) {
    std::uint64_t k0 = 0, k1 = 0;
    for (int i = 7; i >= 0; --i) {
      k0 = (k0 << 8) | key[static_cast<std::size_t>(i)];
      k1 = (k1 << 8) | key[static_cast<std::size_t>(i) + 8];
    }
    std::uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                          k1 ^ 0x7465646279746573ULL};
    const auto round = [&] {
      v[0] += v[1], v[1] = rotl(v[1], 13), v[1] ^= v[0], v[0] = rotl(v[0], 32);
      v[2] += v[3], v[3] = rotl(v[3], 16), v[3] ^= v[2];
      v[0] += v[3], v[3] = rotl(v[3], 21), v[3] ^= v[0];
      v[2] += v[1], v[1] = rotl(v[1], 17), v[1] ^= v[2], v[2] = rotl(v[2], 32);
    };
    std::string padded = m;
    padded.resize((m.size() / 8 + 1) * 8, '\0');
    for (std::size_t at = 0; at < padded.size(); at += 8) {
      std::uint64_t w = 0;
      for (int i = 7; i >= 0; --i) w = (w << 8) | static_cast<unsigned char>(padded[at + static_cast<std::size_t>(i)]);
      if (at + 8 == padded.size()) w |= static_cast<std::uint64_t>(m.size()) << 56;
      v[3] ^= w;
      round();
      v[0] ^= w;
    }
    v[2] ^= 0xff;
    round(), round(), round();
    return v[0] ^ v[1] ^ v[2] ^ v[3];
  };
  std::array<unsigned char, 16> counting{}, high{};
  for (std::size_t i = 0; i < 16; ++i) {
    counting[i] = static_cast<unsigned char>(i);
    high[i] = static_cast<unsigned char>(0xF0 + i);
  }
  std::string text;
  for (int i = 0; i < 40; ++i) text.push_back(static_cast<char>(0x80 + 7 * i));
  for (std::size_t n = 0; n <= text.size(); ++n) {
    for (const auto& key : {counting, high}) {
      const std::string m = text.substr(0, n);
      EXPECT_EQ(kelo_core::search::detail::siphash13(key, m), reference(key, m)) << "length " << n;
    }
  }
}

// The terms of a document, worked out word by word with the public text
// functions: NFC words, each counted per field, lower-cased, stemmed in the
// document's language and folded.
std::map<std::string, FieldFreq> reference_terms(const std::string& title, const std::string& body, bool attachment,
                                                 const std::optional<std::string>& lang) {
  using kelo_core::text::StemLanguage;
  std::optional<StemLanguage> stem_lang;
  if (lang == "en") stem_lang = StemLanguage::English;
  if (lang == "de") stem_lang = StemLanguage::German;
  if (lang == "tr") stem_lang = StemLanguage::Turkish;
  std::map<std::string, FieldFreq> out;
  const auto bump = [&](const std::string& term, FieldFreq n) {
    out[term].title += n.title;
    out[term].body += n.body;
  };
  const auto bump_term = [&](const std::string& term, FieldFreq n, bool plain_fold) {
    const std::string f = kelo_core::text::fold_text(term);
    if (!kelo_core::text::is_ascii(term) && !f.empty() && f != term) {
      if (plain_fold) bump(f, n);
      bump("~" + f, n);
    }
    bump(term, n);
  };
  const auto field = [&](const std::string& text, FieldFreq one) {
    for (const std::string& word : kelo_core::text::split_nfc(text)) {
      const std::string exact = kelo_core::text::default_lower(word);
      if (stem_lang) {
        const std::string input =
            *stem_lang == StemLanguage::Turkish ? kelo_core::text::turkish_lower(word) : exact;
        const std::string stem = kelo_core::text::stem(*stem_lang, input);
        if (!stem.empty() && stem != exact) bump_term(stem, one, false);
      }
      bump_term(exact, one, attachment);
    }
  };
  if (!attachment) field(title, {1, 0});
  field(body, {0, 1});
  return out;
}

// Random mixes of ASCII, accented and decomposed letters, scripts with and
// without case, digits of other scripts, marks, joiners and broken bytes,
// some inside English or German prose so that words are stemmed.
TEST(SearchTerms, RandomTextsMatchTheWordByWordRules) {
  const char* pieces[] = {
      "a", "b", "Z", "Q", "e", "I", "i", "s", "S", "0", "7", " ", " ", "\n", ".", ",", "'", "-", "_", "|",
      "\xC3\xA9", "\xC3\x89", "e\xCC\x81", "\xCC\x81", "\xCC\x88", "\xC3\x84", "\xC3\x9F", "\xE1\xBA\x9E",
      "\xC4\xB0", "\xC4\xB1", "\xCE\xA3", "\xCF\x82", "\xCE\x9F", "\xE6\x9D\xB1", "\xEA\xB0\x80", "\xE1\x84\x80",
      "\xD0\x9F", "\xD9\xA3", "\xE2\x85\xAB", "\xC2\xBD", "\xEF\xAC\x81", "\xEF\xBC\xA1", "\xF0\x9F\x98\x80",
      "\xE2\x80\x8D", "\xFF", "\xC3", "\xE2\x83\x9D", "\xCD\x85", "\xC7\x85", "\xE1\x8F\xB8", "\xC5\x9F",
      "running ", "H\xC3\xA4user ", "the ", "und ", "bir ", "\xE0\xA4\x95", "\xE0\xA5\x8D", "A\xCC\x8A",
      "\xE2\x84\xAB", "\xE1\xBE\xB3", "\xE1\xBE\xBC", "\xCE\x90"};
  const std::string prose[] = {kProse, kGerman,
                               "bu y\xC4\xB1l \xC3\xA7ok g\xC3\xBCzel bir \xC5\x9F" "ehir olarak kald\xC4\xB1 ve biz "
                               "orada ya\xC5\x9F" "amaktan mutluyuz "};
  std::mt19937 rng(20261218);
  for (int k = 0; k < 600; ++k) {
    std::string title, body;
    for (std::size_t j = rng() % 10; j > 0; --j) title += pieces[rng() % std::size(pieces)];
    if (k % 2 == 0) body = prose[rng() % std::size(prose)];
    for (std::size_t j = rng() % 60; j > 0; --j) body += pieces[rng() % std::size(pieces)];
    const bool attachment = k % 5 == 1;
    const auto d = document_terms(Document{attachment ? kAttachment : kNote, title, body});
    const std::map<std::string, FieldFreq> got(d.terms.begin(), d.terms.end());
    ASSERT_EQ(got, reference_terms(title, body, attachment, d.lang)) << "text " << k;
  }
}

// A memo shared by a rebuild's threads hands back the stem each word would
// get without it: the same word in different languages keeps each its own
// stem, texts seen before come from the table, and long words, which it
// never keeps, are stemmed afresh.
TEST(SearchTerms, AStemMemoGivesTheTermsWithoutIt) {
  const std::string long_word(60, 'x');
  const std::vector<Document> docs = {
      {kNote, "Running", kProse},
      {kNote, "H\xC3\xA4user", kGerman + " running houses wurden"},
      {kNote, "", kProse + " connections " + long_word + "ing " + long_word + "s"},
      {kNote, "", kGerman + " connections requests Fenster " + long_word + "en"},
      {kNote, "", "bu y\xC4\xB1l \xC3\xA7ok g\xC3\xBCzel bir \xC5\x9F" "ehir olarak kald\xC4\xB1 ve biz orada "
                  "ya\xC5\x9F" "amaktan mutluyuz evlerinde kitaplar\xC4\xB1 Istanbul"},
      {kAttachment, "ignored", kGerman + " Stra\xC3\x9F" "en caf\xC3\xA9s"},
      {kNote, "", "too short"},
  };
  const auto same = [](const kelo_core::search::DocumentTerms& a, const kelo_core::search::DocumentTerms& b) {
    return a.len == b.len && a.lang == b.lang &&
           std::map<std::string, FieldFreq>(a.terms.begin(), a.terms.end()) ==
               std::map<std::string, FieldFreq>(b.terms.begin(), b.terms.end());
  };
  std::vector<kelo_core::search::DocumentTerms> plain;
  for (const Document& d : docs) plain.push_back(document_terms(d));
  ASSERT_EQ(plain[0].lang, "en");
  ASSERT_EQ(plain[1].lang, "de");
  ASSERT_EQ(plain[4].lang, "tr");
  kelo_core::search::StemMemo memo;
  // Twice over: the second pass finds every kept stem in the table.
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t i = 0; i < docs.size(); ++i)
      EXPECT_TRUE(same(document_terms(docs[i], &memo), plain[i])) << "pass " << pass << " doc " << i;
  // Several threads at once, all through the one table.
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (std::size_t i = 0; i < docs.size(); ++i)
          if (!same(document_terms(docs[(i + t) % docs.size()], &memo), plain[(i + t) % docs.size()])) ++mismatches[t];
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Filled past its bounds (more words than it keeps, or more bytes of them)
// by several threads at once, a memo still hands back the stems each word
// gets without it, and, keyed as an index is, the hashes the index would
// work out: a word it could not keep is stemmed and hashed afresh.
TEST(SearchTerms, AMemoPastItsBoundsGivesTheTermsWithoutIt) {
  struct Row {
    const char* name;
    std::size_t letters;  // of each made-up word
    std::size_t words;    // distinct, over all the notes
  };
  const Row rows[] = {
      {"more words than it keeps", 5, 90000},
      {"more text than it keeps", 40, 40000},
  };
  std::vector<std::string> prose;
  for (const auto& s : kelo_core::text::word_spans(kProse)) prose.push_back(kProse.substr(s.start, s.end - s.start));
  for (const Row& row : rows) {
    // Made-up words (the count in base 26, a letter each digit), each
    // followed by three words of English, so each note reads as English
    // and is stemmed.
    constexpr std::size_t kPerNote = 1500;
    std::vector<Document> docs;
    for (std::size_t w = 0; w < row.words;) {
      std::string body;
      for (std::size_t k = 0; k < kPerNote && w < row.words; ++k, ++w) {
        std::string word(row.letters, 'a');
        for (std::size_t n = w, i = 0; n > 0 && i < row.letters; n /= 26, ++i) word[i] = static_cast<char>('a' + n % 26);
        body += word;
        for (std::size_t j = 0; j < 3; ++j) body += " " + prose[(3 * w + j) % prose.size()];
        body += "\n";
      }
      docs.push_back({kNote, "", body});
    }
    std::vector<kelo_core::search::DocumentTerms> plain;
    for (const Document& d : docs) {
      plain.push_back(document_terms(d));
      ASSERT_EQ(plain.back().lang, "en") << row.name;
    }
    const kelo_core::search::InvertedIndex index;
    kelo_core::search::StemMemo memo(index.term_key());
    constexpr std::size_t kThreads = 4;
    std::vector<std::vector<std::size_t>> wrong(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Every thread takes every note, each from its own place, so a
        // word is looked up while another thread is keeping it.
        for (std::size_t k = 0; k < docs.size(); ++k) {
          const std::size_t i = (k + t * docs.size() / kThreads) % docs.size();
          const auto got = document_terms(docs[i], &memo);
          auto check = got;
          check.hashes.clear();
          index.hash_terms(check);
          if (std::map<std::string, FieldFreq>(got.terms.begin(), got.terms.end()) !=
                  std::map<std::string, FieldFreq>(plain[i].terms.begin(), plain[i].terms.end()) ||
              got.hashes != check.hashes)
            wrong[t].push_back(i);
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<std::vector<std::size_t>>(kThreads)) << row.name;
  }
}

}  // namespace

}  // namespace search_terms_test
