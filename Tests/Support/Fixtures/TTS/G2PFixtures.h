#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing::g2p {

// Tiny grapheme-to-phoneme models with the real feature names, element types and shapes.
//
// English ("G2PEncoder", "G2PDecoder", "g2p_vocab.json"). The vocabulary gives "a"–"z" the ids
// 4–29 and maps each such id back to a phoneme: mostly the letter itself, "c" → "k", "a" → "æ";
// "z" has id 0, "y" id 1 (the start id) and "q" id 99, which no phoneme has; "ch" (two
// characters) and the id key "x7" are there to be ignored; ids 100 + k read "#k". The encoder
// passes "input_ids" on as float "encoder_hidden_states" [1, L]. Decoders ("logits" [1, n, 160]):
//   spell     names the input id at position n next, the end id 2 past the end: "cat" reads
//             "k", "æ", "t". It fails unless "position_ids" and "causal_mask" are exactly right.
//   echo      names input id n − 1 plus 100, then 2: the result spells the ids that went in.
//   sequence  names sequence[n − 1] (the last entry from then on).
//   rank2     "logits" [n, 160].
//
// Multilingual ("MultilingualG2PEncoder", "MultilingualG2PDecoder"). The encoder passes the
// byte ids on as float "last_hidden_state" [1, L] (and fails unless the mask is all ones).
// Decoders ("logits" [1, n, 320]): echo names the word's byte ids after the prompt's ">: ",
// then 1 ("hola" reads "h", "o", "l", "a"); sequence and rank2 as above.

inline constexpr std::int64_t kEnglishVocabularySize = 160;
inline constexpr std::int64_t kMultilingualVocabularySize = 320;

std::string englishVocabulary();
FixtureModel englishEncoder();
FixtureModel englishSpellDecoder();
FixtureModel englishEchoDecoder();
FixtureModel englishSequenceDecoder(const std::vector<std::int32_t>& sequence);
FixtureModel englishRank2Decoder();

FixtureModel multilingualEncoder();
FixtureModel multilingualEchoDecoder();
// Names every input id in turn, prompt included, then 1.
FixtureModel multilingualPromptEchoDecoder();
FixtureModel multilingualSequenceDecoder(const std::vector<std::int32_t>& sequence);
FixtureModel multilingualRank2Decoder();

// Write into `folder` (the Kokoro folder): the vocabulary text as "g2p_vocab.json" (none when
// empty) and the bundles.
void writeEnglish(const std::filesystem::path& folder, const FixtureModel& decoder = englishSpellDecoder(),
                  const std::string& vocabulary = englishVocabulary());
void writeMultilingual(const std::filesystem::path& folder, const FixtureModel& decoder = multilingualEchoDecoder());

std::vector<FixtureSet> fixtureSets();

}  // namespace sonmark::testing::g2p
