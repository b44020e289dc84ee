#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sonmark::testing {

// What one model call received: every array input as float values (by logical element).
using RecordedInputs = std::map<std::string, std::vector<float>>;

// While alive, records in call order the inputs of top-level TorchScript forward calls, on any
// thread, whose input dictionary holds one of `featureNames`: what the models really received,
// for tests that check which audio reached them. One recorder at a time.
class ForwardRecorder {
 public:
  explicit ForwardRecorder(std::vector<std::string> featureNames);
  ~ForwardRecorder();
  ForwardRecorder(const ForwardRecorder&) = delete;
  ForwardRecorder& operator=(const ForwardRecorder&) = delete;

  std::vector<RecordedInputs> calls() const;
  // The calls that received `featureName`.
  std::vector<RecordedInputs> calls(const std::string& featureName) const;
  void clear();

 private:
  struct Registration;
  std::unique_ptr<Registration> registration_;
};

}  // namespace sonmark::testing
