#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TranslationHelper/TranslationHelper.h"

namespace sonmark::translation {

class JobStream;
class ServeView;
class TranslationSession;

// Serve mode: translates a stream of request lines, one at a time, in their order.
class TranslationServer {
 public:
  TranslationServer();
  ~TranslationServer();
  TranslationServer(const TranslationServer&) = delete;
  TranslationServer& operator=(const TranslationServer&) = delete;

  // Reads standard input ahead on a thread of its own and answers every line on the calling
  // thread; returns once the input has ended and every line has been answered.
  void run();
  // The reply to one request, without "id". Never fails.
  Reply handle(const Request& request);
  // The sending end of the pair's job stream, made with the pair's view on first use.
  std::shared_ptr<JobStream> pipe(const std::string& key, const std::string& source,
                                  const std::string& target);

 private:
  std::set<std::string> installed_;
  std::map<std::string, std::shared_ptr<TranslationSession>> sessions_;
  std::map<std::string, std::shared_ptr<JobStream>> pipes_;
  std::vector<std::unique_ptr<ServeView>> windows_;
};

}  // namespace sonmark::translation
