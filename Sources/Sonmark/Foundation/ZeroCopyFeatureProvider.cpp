/*
 * Serves named model values from a map fixed at construction, and can rename one provider's output
 * into the next one's input.
 */
#include "Sonmark/Foundation/ZeroCopyFeatureProvider.h"

namespace sonmark {

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const {
  std::set<std::string> names;
  // The map iterates in ascending key order, so the end is the right hint for each insertion and
  // no search of the set is needed.
  for (const auto& entry : features_) names.insert(names.end(), entry.first);
  return names;
}

std::optional<MLFeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& name) const {
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const MLFeatureProvider& provider,
                                                                        const std::string& outputName,
                                                                        const std::string& inputName) {
  // An absent output ends in a null pointer, not an empty provider, so callers must test the
  // result before use.
  auto value = provider.featureValue(outputName);
  if (!value) return nullptr;
  return std::make_shared<ZeroCopyFeatureProvider>(std::map<std::string, MLFeatureValue>{{inputName, *value}});
}

}  // namespace sonmark
