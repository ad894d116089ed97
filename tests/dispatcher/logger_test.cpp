/*
 * Checks the request logger handed out for a DNS query. While the handle is held, the logger is
 * bound to the dispatcher log and writes the query's id and question as fields. Once the handle is
 * dropped, the same entry is unbound and keeps its two keys with empty values. A second query's
 * line then carries only that query's fields, as read back from a memory sink.
 */
#include "zelvan-doh-main/dispatcher/logger.hpp"

#include <gtest/gtest.h>

namespace zelvan::dispatcher {
namespace {

TEST(RequestLogger, CarriesTheQueryAndComesBackEmpty) {
  auto sink = std::make_shared<MemorySink>();
  dispatcher_log().set_sink(sink);

  auto q = std::make_shared<dns::Msg>();
  q->set_question("example.com.", dns::TypeAAAA);
  q->header.id = 7;
  LogEntry* raw = nullptr;
  {
    auto log = getRequestLogger(q);
    raw = log.get();
    EXPECT_EQ(log->logger(), &dispatcher_log());
    log->warning("x");
  }
  // Given back: unbound, both keys kept with empty values.
  EXPECT_EQ(raw->logger(), nullptr);  // pooled, not freed: the pool keeps it on this thread
  ASSERT_EQ(raw->fields().size(), 2u);
  EXPECT_EQ(raw->fields()[0].key, "id");
  EXPECT_EQ(raw->fields()[0].value, "");
  EXPECT_EQ(raw->fields()[1].key, "question");
  EXPECT_EQ(raw->fields()[1].value, "");

  auto q2 = std::make_shared<dns::Msg>();
  q2->set_question("a.example.", dns::TypeA);
  q2->header.id = 65535;
  // A fresh logger for a new query must write its own id and question, with nothing left over from
  // the entry given back above.
  getRequestLogger(q2)->warning("y");

  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"(msg=x id=7 question="[{example.com. 28 1}]")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"(msg=y id=65535 question="[{a.example. 1 1}]")"), std::string::npos);
  // Puts the stderr sink back so later tests do not write into this test's memory sink.
  dispatcher_log().set_sink(stderr_sink());
}

}  // namespace
}  // namespace zelvan::dispatcher
