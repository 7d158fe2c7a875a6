/*
 * Normalises the usage buckets once, in the constructor, so that readers get them in time order
 * without sorting. The total and the per-profile map are kept as passed in and are not checked
 * against the buckets.
 */
#include "models/token_usage_snapshot.h"

#include <algorithm>

namespace vendrel {

TokenUsageSnapshot::TokenUsageSnapshot(qint64 totalEstimatedTokens, QMap<QString, qint64> estimatedTokensByProfile,
                                       QList<TokenUsageBucketPoint> buckets)
    : _total(totalEstimatedTokens), _byProfile(std::move(estimatedTokensByProfile)), _buckets(std::move(buckets)) {
    _buckets.removeIf([](const TokenUsageBucketPoint &bucket) { return bucket.estimatedTokens() <= 0; });
    // Two buckets of the same day and slot are not merged; the stable sort keeps them in their
    // incoming order, and todayEstimatedTokens adds both.
    std::stable_sort(_buckets.begin(), _buckets.end(), [](const TokenUsageBucketPoint &a, const TokenUsageBucketPoint &b) {
        if (a.day() != b.day()) {
            return a.day() < b.day();
        }
        return a.slot() < b.slot();
    });
}

const TokenUsageSnapshot &TokenUsageSnapshot::empty() {
    // Created on the first call and kept until the program ends, so the returned reference stays
    // valid for callers.
    static const TokenUsageSnapshot snapshot;
    return snapshot;
}

qint64 TokenUsageSnapshot::todayEstimatedTokens(QDate today) const {
    qint64 sum = 0;
    for (const TokenUsageBucketPoint &bucket : _buckets) {
        if (bucket.day().date() == today) {
            sum += bucket.estimatedTokens();
        }
    }
    return sum;
}

} // namespace vendrel
