// The post-processors of a tokenizer folder.

#include <algorithm>

#include "Sonmark/Platform/Tokenizers/PretrainedTokenizerComponents.h"
#include "Sonmark/Platform/Tokenizers/PretrainedTokenizerText.h"

namespace sonmark::pretrained {

namespace {

// Post-processors (applied only when special tokens are asked for)

class SequencePostProcessor final : public PostProcessor {
 public:
  explicit SequencePostProcessor(std::vector<std::unique_ptr<PostProcessor>> stages)
      : stages_(std::move(stages)) {}
  void process(std::vector<std::int64_t>& ids) const override {
    // The stages share one list, so a later stage also sees, and may wrap, the ids that an earlier
    // one added.
    for (const auto& stage : stages_) stage->process(ids);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> stages_;
};

// A fixed list of ids with the sequence ("$A") at one or more places.
class TemplatePostProcessor final : public PostProcessor {
 public:
  struct Item {
    // When true, the item stands for the incoming ids and its own list is not read.
    bool isSequence;
    std::vector<std::int64_t> ids;
  };
  explicit TemplatePostProcessor(std::vector<Item> items) : items_(std::move(items)) {}
  void process(std::vector<std::int64_t>& ids) const override {
    // Built apart from ids because the sequence may be inserted more than once. With items [1],
    // sequence, [2] and input [7, 8], the result is [1, 7, 8, 2]. Without a sequence item the
    // input does not appear in the result.
    std::vector<std::int64_t> out;
    for (const auto& item : items_) {
      if (item.isSequence) {
        out.insert(out.end(), ids.begin(), ids.end());
      } else {
        out.insert(out.end(), item.ids.begin(), item.ids.end());
      }
    }
    ids = std::move(out);
  }

 private:
  std::vector<Item> items_;
};

// Gives a known type with nothing to do a real object, since null is what the factory returns for
// an unknown type.
class NoPostProcessing final : public PostProcessor {
 public:
  void process(std::vector<std::int64_t>&) const override {}
};

// Takes the id from the pair as written: ["[CLS]", 101] gives 101. The text only has to be a
// string and is not looked up.
std::int64_t pairId(const ParseContext& context, const Json& json, const char* key) {
  const Json& pair = requiredMember(context, json, key);
  if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) {
    malformed(context, std::string("\"") + key + "\" is not a [token, id] pair");
  }
  return integerValue(context, pair[1], std::string("\"") + key + "\" id");
}

// Reads the template for one sequence in either of two forms, a space-separated string or an array
// of objects, into the same item list. Special tokens are resolved to ids here, so process needs
// no lookups.
std::vector<TemplatePostProcessor::Item> templateItems(const ParseContext& context, const Json& json) {
  const Json& single = requiredMember(context, json, "single");
  const Json* specialTokens = member(json, "special_tokens");
  auto specialIds = [&](const std::string& name) {
    const Json* entry = specialTokens ? member(*specialTokens, name.c_str()) : nullptr;
    // A missing table and a missing name end up here alike. The dereference below relies on
    // malformed not returning.
    if (entry == nullptr) malformed(context, "template names unknown special token '" + name + "'");
    const Json& ids = requiredMember(context, *entry, "ids");
    if (!ids.is_array()) malformed(context, "special token '" + name + "' has no id list");
    std::vector<std::int64_t> out;
    // One special token may stand for several ids, which are inserted together in this order.
    for (const auto& id : ids) out.push_back(integerValue(context, id, "special token id"));
    return out;
  };
  std::vector<TemplatePostProcessor::Item> items;
  auto addPiece = [&](std::string piece) {
    // Text form: "$A", "$B:1", "$0", "[CLS]:0".
    if (const auto colon = piece.rfind(':'); colon != std::string::npos && colon > 0) {
      // Drops the type id, which this reader does not use: "[CLS]:0" becomes "[CLS]".
      piece.erase(colon);
    }
    // The rest of the name is not examined, so "$A" and "$0" both mean the sequence.
    if (!piece.empty() && piece[0] == '$') {
      items.push_back({true, {}});
    } else {
      items.push_back({false, specialIds(piece)});
    }
  };
  if (single.is_string()) {
    const std::string text = single.get<std::string>();
    std::size_t position = 0;
    while (position < text.size()) {
      // Without another space, find returns npos and the minimum turns it into the text's end. For
      // "[CLS]:0 $A:0" the pieces are [0,7) and [8,12), and position 13 ends the loop.
      const std::size_t end = std::min(text.find(' ', position), text.size());
      // Repeated spaces give empty pieces, which are skipped.
      if (end > position) addPiece(text.substr(position, end - position));
      position = end + 1;
    }
    return items;
  }
  if (!single.is_array()) malformed(context, "\"single\" is not a template");
  for (const auto& item : single) {
    if (const Json* special = member(item, "SpecialToken")) {
      items.push_back({false, specialIds(stringMember(context, *special, "id"))});
    } else if (member(item, "Sequence") != nullptr) {
      items.push_back({true, {}});
    } else {
      malformed(context, "template item is neither \"SpecialToken\" nor \"Sequence\"");
    }
  }
  return items;
}

std::unique_ptr<PostProcessor> makePostProcessorOfType(const ParseContext& context, const Json& json,
                                                       const std::string& type) {
  if (type == "Sequence") {
    const Json& list = requiredMember(context, json, "processors");
    if (!list.is_array()) malformed(context, "\"processors\" is not an array");
    std::vector<std::unique_ptr<PostProcessor>> stages;
    for (const auto& item : list) {
      // Null results are left out, because SequencePostProcessor calls each stage unchecked.
      if (auto stage = makePostProcessor(context, item)) stages.push_back(std::move(stage));
    }
    return std::make_unique<SequencePostProcessor>(std::move(stages));
  }
  if (type == "TemplateProcessing") {
    return std::make_unique<TemplatePostProcessor>(templateItems(context, json));
  }
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    // Both types reduce to a fixed template of cls, sequence, sep. With ids 101 and 102, [7, 8]
    // becomes [101, 7, 8, 102].
    return std::make_unique<TemplatePostProcessor>(std::vector<TemplatePostProcessor::Item>{
        {false, {pairId(context, json, "cls")}}, {true, {}}, {false, {pairId(context, json, "sep")}}});
  }
  // Byte-level post-processing only trims offsets, which this reader does not report.
  if (type == "ByteLevel") return std::make_unique<NoPostProcessing>();
  return nullptr;
}

}  // namespace

std::unique_ptr<PostProcessor> makePostProcessor(const ParseContext& context, const Json& json) {
  // Sequence items come back through this function, so sequences can be nested.
  return makeComponent<PostProcessor>(context, json, "post_processor", makePostProcessorOfType);
}

}  // namespace sonmark::pretrained
