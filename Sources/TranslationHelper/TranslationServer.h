#pragma once

#include <cstddef>
#include <list>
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
// Each pair keeps its session for the life of the process, but only the pipelines of the most
// recently used pairs stay running: each is about a dozen processes.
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

 static constexpr std::size_t kMaximumLivePipelines = 8;

 private:
  // Marks the pair's pipeline as the most recently used one, first ending the least recently
  // used pipeline when the pair would make one too many.
  void useLivePipeline(const std::string& key);

  std::set<std::string> installed_;
  std::map<std::string, std::shared_ptr<TranslationSession>> sessions_;
  std::map<std::string, std::shared_ptr<JobStream>> pipes_;
  std::vector<std::unique_ptr<ServeView>> windows_;
  std::list<std::string> livePipelines_;  // pair keys, most recently used first
};

}  // namespace sonmark::translation
