#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

namespace vendrel {

// Estimated tokens of one three-hour slot of one local day.
class TokenUsageBucketPoint {
public:
    // day: local midnight of the bucket's date; slot: the hour divided by 3
    // (0 to 7); estimatedTokens: above 0.
    TokenUsageBucketPoint(QDateTime day, int slot, qint64 estimatedTokens)
        : _day(std::move(day)), _slot(slot), _estimatedTokens(estimatedTokens) {}

    const QDateTime &day() const { return _day; }
    int slot() const { return _slot; }
    qint64 estimatedTokens() const { return _estimatedTokens; }

private:
    QDateTime _day;
    int _slot = 0;
    qint64 _estimatedTokens = 0;
};

// The estimated token usage: a total per profile key (the tunnel profile
// name trimmed and lower-cased) and the used three-hour slots.
class TokenUsageSnapshot {
public:
    // The empty snapshot: no tokens, no profiles, no buckets.
    TokenUsageSnapshot() = default;
    // Buckets are kept sorted by day, then slot; buckets without tokens are
    // dropped.
    TokenUsageSnapshot(qint64 totalEstimatedTokens, QMap<QString, qint64> estimatedTokensByProfile,
                       QList<TokenUsageBucketPoint> buckets);
    static const TokenUsageSnapshot &empty();

    qint64 totalEstimatedTokens() const { return _total; }
    const QMap<QString, qint64> &estimatedTokensByProfile() const { return _byProfile; }
    const QList<TokenUsageBucketPoint> &buckets() const { return _buckets; }

    // The tokens of the buckets of the given local date (today by default).
    qint64 todayEstimatedTokens(QDate today = QDate::currentDate()) const;

private:
    qint64 _total = 0;
    QMap<QString, qint64> _byProfile;
    QList<TokenUsageBucketPoint> _buckets;
};

} // namespace vendrel
