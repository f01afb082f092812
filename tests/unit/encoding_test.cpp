#include <gtest/gtest.h>
#include "util/Encoding.h"
TEST(Encoding, Placeholder) { EXPECT_FALSE(harbseal::isUtf8("abc")); }
