// The in-process HTTP fixture server answers its routes, redirects, logs
// requests and stays on the loopback address.

#include "support/http_fixture_server.h"
#include "support/test_support.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <gtest/gtest.h>

namespace vendrel::test {
namespace {

using namespace std::chrono_literals;

// The final address differs from the requested one when a redirect was followed.
struct Answer {
    int status = 0;
    QByteArray body;
    QUrl finalUrl;
};

// Sends any method with an optional body and waits up to ten seconds for the reply. The manager
// comes from the caller, so it must outlive the call. As the wait's result is not checked, a
// status of 0 means that no response came.
Answer fetch(QNetworkAccessManager &manager, QNetworkRequest request, const QByteArray &method = "GET",
             const QByteArray &body = {}) {
    QNetworkReply *reply = manager.sendCustomRequest(request, method, body);
    waitUntil([reply] { return reply->isFinished(); }, 10s);
    Answer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), reply->url()};
    reply->deleteLater();
    return answer;
}

TEST(HttpFixtureServer, AnswersRoutesRedirectsAndLogsRequests) {
    HttpFixtureServer server;
    EXPECT_EQ(server.url("/x").host(), "127.0.0.1");
    server.route("GET", "/repos/astral-sh/uv/releases/latest", HttpFixtureServer::json(R"({"tag_name":"0.9.7"})"));
    // A handler builds its answer from the request, where a route gives a fixed one. The body "{}"
    // posted below therefore comes back as "got {}".
    server.handle("POST", "/sync", [](const HttpFixtureServer::Request &request) {
        HttpFixtureServer::Response response;
        response.status = 202;
        response.body = "got " + request.body;
        return response;
    });
    server.redirect("/download", "/files/archive.zip");
    HttpFixtureServer::Response file;
    file.body = "ZIPDATA";
    // No method is given here, and the GET that follows the redirect is answered by it.
    server.route("/files/archive.zip", file);

    QNetworkAccessManager manager;
    const Answer release = fetch(manager, QNetworkRequest(server.url("/repos/astral-sh/uv/releases/latest")));
    EXPECT_EQ(release.status, 200);
    EXPECT_EQ(release.body, R"({"tag_name":"0.9.7"})");

    // The route was registered as "/sync", so the query must be kept out of the match and recorded
    // by itself.
    QNetworkRequest post(server.url("/sync?days=370"));
    post.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    const Answer synced = fetch(manager, post, "POST", "{}");
    EXPECT_EQ(synced.status, 202);
    EXPECT_EQ(synced.body, "got {}");

    QNetworkRequest download(server.url("/download"));
    // Lets the client follow the redirect by itself, so one fetch makes two requests to the
    // server.
    download.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    const Answer followed = fetch(manager, download);
    EXPECT_EQ(followed.body, "ZIPDATA");
    EXPECT_EQ(followed.finalUrl.path(), "/files/archive.zip");

    EXPECT_EQ(fetch(manager, QNetworkRequest(server.url("/missing"))).status, 404);
    // A route for another method does not answer.
    EXPECT_EQ(fetch(manager, QNetworkRequest(server.url("/sync"))).status, 404);

    const auto requests = server.requests();
    // In order: the release, the POST, /download, the archive it leads to, /missing and the GET of
    // /sync. Unanswered routes are logged too, and the POST is at index 1.
    ASSERT_EQ(requests.size(), 6);
    EXPECT_EQ(requests.at(1).method, "POST");
    EXPECT_EQ(requests.at(1).query, "days=370");
    EXPECT_EQ(requests.at(1).headers.value("content-type"), "application/json");
    EXPECT_EQ(server.requestCount("/download"), 1);
}

TEST(HttpFixtureServer, HangingAndDroppedAnswersLookLikeADeadService) {
    HttpFixtureServer server;
    HttpFixtureServer::Response hang;
    hang.hang = true;
    server.route("/hang", hang);
    HttpFixtureServer::Response drop;
    drop.drop = true;
    server.route("/drop", drop);

    QNetworkAccessManager manager;
    QNetworkRequest hanging(server.url("/hang"));
    // The server never answers, so the client has to give up: after 200 ms Qt cancels the transfer
    // and reports it as OperationCanceledError, well within the ten seconds of the wait.
    hanging.setTransferTimeout(200);
    QNetworkReply *reply = manager.get(hanging);
    waitUntil([reply] { return reply->isFinished(); }, 10s);
    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
    reply->deleteLater();

    QNetworkReply *dropped = manager.get(QNetworkRequest(server.url("/drop")));
    waitUntil([dropped] { return dropped->isFinished(); }, 10s);
    // Which error a dropped connection gives is left open; it must only not look like a success.
    EXPECT_NE(dropped->error(), QNetworkReply::NoError);
    dropped->deleteLater();
}

TEST(HttpFixtureServer, KeepsHeaderOrderStallsAndSendsUnframedBodies) {
    HttpFixtureServer server;
    HttpFixtureServer::Response stalled;
    stalled.body = "0123456789";
    stalled.stallAfterHead = true;
    server.route("/stall", stalled);
    HttpFixtureServer::Response unframed;
    unframed.body = "until the end";
    // Without a length the client can only take the closing of the connection as the end of the
    // body.
    unframed.withoutLength = true;
    server.route("/unframed", unframed);

    QNetworkAccessManager manager;
    QNetworkRequest ordered(server.url("/unframed"));
    // X-Second is set first on purpose: the order sent is then the reverse of the alphabetical
    // one, so a sorted list would fail the check below.
    ordered.setRawHeader("X-Second", "2");
    ordered.setRawHeader("X-First", "1");
    const Answer whole = fetch(manager, ordered);
    EXPECT_EQ(whole.body, "until the end");
    const auto &request = server.requests().last();
    EXPECT_EQ(request.header("x-first"), "1");
    EXPECT_EQ(request.header("X-SECOND"), "2");
    QList<QByteArray> names;
    for (const auto &header : request.headersInOrder) {
        names.append(header.first);
    }
    // The names are kept in lower case. indexOf() gives -1 for a missing name, but the two checks
    // above have shown that both are there.
    EXPECT_LT(names.indexOf("x-second"), names.indexOf("x-first"));

    QNetworkReply *reply = manager.get(QNetworkRequest(server.url("/stall")));
    QByteArray received;
    // Connected after get(), yet nothing is missed, as the reply's signals come only once events
    // run.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] { received += reply->readAll(); });
    EXPECT_TRUE(waitUntil([&] { return received == "01234"; }, 10s));
    // Gives the rest of the body time to arrive if the server did send it. Half of the ten
    // announced bytes must remain all there is.
    pumpEvents(50ms);
    EXPECT_FALSE(reply->isFinished());
    EXPECT_EQ(reply->header(QNetworkRequest::ContentLengthHeader).toInt(), 10);
    reply->abort();
    reply->deleteLater();
}

} // namespace
} // namespace vendrel::test
