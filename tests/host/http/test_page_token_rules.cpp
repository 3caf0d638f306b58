// SPDX-License-Identifier: MIT
// The page's server refuses to start in a form nobody could use or that would serve without the
// token it was told to ask for: reads that need a token need one given.
#include "http/http_server.h"

#include <gtest/gtest.h>

using namespace host::http;

TEST(PageTokenRules, ReadsThatNeedATokenDoNotStartWithoutOne) {
    HttpOptions o;  // loopback, a free port
    o.tokenForReads = true;
    PageFeed feed;
    QString error;
    {
        HttpServer server(o, feed, nullptr);
        EXPECT_FALSE(server.start(&error));
        EXPECT_EQ(server.port(), 0);
        EXPECT_NE(error.indexOf(QLatin1String("--http-token-file")), -1) << error.toStdString();
    }
    o.token = "s3cret";
    HttpServer server(o, feed, nullptr);
    EXPECT_TRUE(server.start(&error)) << error.toStdString();
    EXPECT_GT(server.port(), 0);
    server.stop();
}
