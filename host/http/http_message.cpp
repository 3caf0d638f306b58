// SPDX-License-Identifier: MIT
#include "http/http_message.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>

namespace host {
namespace http {

namespace {

// Header names compare in any case.
bool sameName(const std::string& a, const char* b) {
    return QByteArray::fromStdString(a).compare(b, Qt::CaseInsensitive) == 0;
}

// The query as a form's fields: '+' stands for a space.
QUrlQuery formQuery(const std::string& query) {
    QByteArray q = QByteArray::fromStdString(query);
    q.replace('+', "%20");
    return QUrlQuery(QString::fromUtf8(q));
}

}  // namespace

std::string HttpRequest::header(const char* name) const {
    for (const auto& h : headers)
        if (sameName(h.first, name)) return h.second;
    return std::string();
}

bool HttpRequest::hasHeader(const char* name) const {
    for (const auto& h : headers)
        if (sameName(h.first, name)) return true;
    return false;
}

bool HttpRequest::hasParam(const char* name) const {
    return formQuery(query).hasQueryItem(QString::fromLatin1(name));
}

QString HttpRequest::param(const char* name) const {
    return formQuery(query).queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
}

void HttpResponse::setHeader(const std::string& name, const std::string& value) {
    for (auto& h : headers)
        if (sameName(h.first, name.c_str())) {
            h.second = value;
            return;
        }
    headers.emplace_back(name, value);
}

void refuse(HttpResponse& res, int status, const QString& reason) {
    res.status = status;
    QJsonObject o;
    o.insert(QStringLiteral("error"), reason);
    res.body = QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
    res.contentType = "application/json";
}

}  // namespace http
}  // namespace host
