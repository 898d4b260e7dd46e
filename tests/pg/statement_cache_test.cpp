#include "pg/statement_cache.h"

#include <gtest/gtest.h>

namespace pg {
namespace {

StatementDescription Prepared(std::string sql) {
  StatementDescription d;
  d.name = NextStatementName();
  d.sql = std::move(sql);
  return d;
}

TEST(StatementCacheTest, NamesComeFromOneGrowingCounter) {
  std::string a = NextStatementName();
  std::string b = NextStatementName();
  ASSERT_TRUE(a.starts_with("stmtcache_"));
  EXPECT_EQ(std::stoull(b.substr(10)), std::stoull(a.substr(10)) + 1);
}

TEST(StatementCacheTest, EvictsTheLeastRecentlyUsedAndQueuesItsClose) {
  StatementCache cache(3);
  std::string name_a = cache.Put(Prepared("a"))->name;
  std::string name_b = cache.Put(Prepared("b"))->name;
  cache.Put(Prepared("c"));
  ASSERT_NE(cache.Get("a"), nullptr);  // a is now the most recently used; b the least
  cache.Put(Prepared("d"));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.Get("b"), nullptr);
  EXPECT_EQ(cache.Get("a")->name, name_a);
  EXPECT_EQ(cache.pending_closes(), std::vector<std::string>{name_b});

  // A statement refused after a table change is dropped and closed too.
  cache.Invalidate("a");
  EXPECT_EQ(cache.Get("a"), nullptr);
  EXPECT_EQ(cache.pending_closes(), (std::vector<std::string>{name_b, name_a}));
  cache.Invalidate("never-cached");
  EXPECT_EQ(cache.pending_closes().size(), 2u);
  cache.ClearPendingCloses();
  EXPECT_TRUE(cache.pending_closes().empty());
}

TEST(StatementCacheTest, ReplacingATextClosesTheOldStatement) {
  StatementCache cache(2);
  std::string old_name = cache.Put(Prepared("a"))->name;
  std::string new_name = cache.Put(Prepared("a"))->name;
  EXPECT_NE(old_name, new_name);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.pending_closes(), std::vector<std::string>{old_name});
}

TEST(StatementCacheTest, DescriptionCacheAndDisabledCaches) {
  DescriptionLru descriptions(1);
  StatementDescription d;
  d.sql = "x";
  SetColumns(d, {Column{.name = "n", .type_oid = oid::kInt8},
                 Column{.name = "t", .type_oid = oid::kText}});
  descriptions.Put(std::move(d));
  const StatementDescription* got = descriptions.Get("x");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->result_formats, (std::vector<int16_t>{1, 0}));
  EXPECT_EQ((*got->columns)[0].format, 1);
  EXPECT_TRUE(descriptions.Remove("x"));
  EXPECT_EQ(descriptions.Get("x"), nullptr);

  EXPECT_FALSE(StatementCache(0).enabled());
  EXPECT_FALSE(DescriptionLru(-5).enabled());
}

TEST(StatementCacheTest, BinaryResultFormatsForTheListedTypes) {
  for (uint32_t type :
       {oid::kBool, oid::kBytea, oid::kCid, oid::kDate, oid::kFloat4, oid::kFloat8, oid::kInt2,
        oid::kInt4, oid::kInt8, oid::kOid, oid::kTimestamp, oid::kTimestamptz, oid::kXid}) {
    EXPECT_EQ(ResultFormatFor(type), 1) << type;
  }
  for (uint32_t type : {oid::kText, oid::kVarchar, oid::kName, oid::kNumeric, oid::kBpchar, 114u}) {
    EXPECT_EQ(ResultFormatFor(type), 0) << type;
  }
}

}  // namespace
}  // namespace pg
