#include "services/tunnels/tunnel_observer_service.h"

#include "core/errors.h"
#include "core/process_runner.h"
#include "core/storage/file_access.h"
#include "services/processes/command_output_text.h"
#include "services/tunnels/tunnel_profile_file_reader.h"
#include "utils/async_tasks.h"
#include "utils/bounded_tasks.h"
#include "services/tunnels/tunnel_output_masking.h"
#include "utils/serena_log_owner.h"
#include "utils/tunnel_profile_keys.h"

#include <QLoggingCategory>
#include <QSet>

#include <algorithm>
#include <numeric>
#include <utility>

namespace vendrel {

namespace {

Q_LOGGING_CATEGORY(observerLog, "vendrel.observer")

std::shared_ptr<Clock> clockOr(const std::shared_ptr<Clock> &clock) { return clock ? clock : Clock::system(); }

// Takes out, as the listing arrives, each line that lists a name listed
// before: it would list nothing more, and a listing that repeats one line
// to its limit would otherwise be held whole. Every other line is kept as
// it stands; the unfinished last line waits for the next piece.
class RepeatedListingLines {
public:
    QString keep(QString piece) {
        _open += piece;
        QString kept;
        qsizetype start = 0;
        for (qsizetype at = 0; at < _open.size(); ++at) {
            const QChar c = _open.at(at);
            if (c != u'\n' && c != u'\r') {
                continue;
            }
            const QStringView line = QStringView(_open).sliced(start, at - start);
            const TunnelProfileFileReader::ListingLine read = TunnelProfileFileReader::readListingLine(line);
            const bool again = read.kind == TunnelProfileFileReader::ListingLine::listed &&
                               _names.contains(read.name.toString());
            if (!again) {
                if (read.kind == TunnelProfileFileReader::ListingLine::listed) {
                    _names.insert(read.name.toString());
                }
                kept += QStringView(_open).sliced(start, at + 1 - start);
            }
            start = at + 1;
        }
        _open.remove(0, start);
        return kept;
    }
    // The unfinished last line, once the listing has ended.
    QString rest() { return std::exchange(_open, QString()); }

private:
    QString _open;
    QSet<QString> _names;
};

// One run of the listing, its repeated lines left out as they arrive.
QCoro::Task<ProcessResult> runListing(QString program, RunOptions options, std::chrono::milliseconds timeout) {
    auto repeated = std::make_shared<RepeatedListingLines>();
    options.keepOfStandardOutput = [repeated](QString piece) { return repeated->keep(std::move(piece)); };
    const QStringList arguments = {QStringLiteral("profiles"), QStringLiteral("list")};
    ProcessResult result = co_await runToCompletion(program, arguments, timeout, {}, options);
    result.standardOutput += repeated->rest();
    co_return result;
}

} // namespace

TunnelObserverService::TunnelObserverService(TunnelObserverOptions options)
    : _clock(clockOr(options.clock)),
      _resolver(AppPaths::current()),
      _discovery(ProcessDiscoveryService::shared()),
      _resolveTunnelClient(std::move(options.resolveTunnelClient)),
      _knownSecrets(std::move(options.knownSecrets)),
      _createdAt(_clock->now()),
      _adminClient(_clock, options.httpStepTimeout),
      _serenaLogIndex(SerenaLogIndex::Options{_clock, pidAliveCheck(options.pidAlive), std::move(options.serenaLogRoot)}),
      _serenaRecords(_serenaLogIndex, _serenaLogSlices),
      _liveTail(_serenaLogIndex, _clock, _serenaLogSlices),
      _tokens(_serenaLogIndex, _createdAt, _serenaLogSlices),
      _controlPlane(_adminClient,
                    TunnelControlPlaneProbe::Options{_clock,
                                                     [this]() { return _resolveTunnelClient(); },
                                                     pidAliveCheck(options.pidAlive), [this]() { return knownSecrets(); }}),
      _presence(_adminClient, _serenaRecords, _presenceCache,
                AiPresenceDetector::Options{_clock, [this]() { return knownSecrets(); }}),
      _healthProbe(_adminClient, _presence, _serenaRecords, _presenceCache, [this](const QString &key) {
          _presence.clearLogsPolledAt(key);
          _controlPlane.clearTransportHealth(key);
      }) {
    if (!_resolveTunnelClient) {
        _resolveTunnelClient = [this]() { return _resolver.resolveTunnelClient(); };
    }
}

TunnelObserverService::~TunnelObserverService() = default;

PidAliveCheck TunnelObserverService::pidAliveCheck(PidAliveCheck given) {
    if (given) {
        return given;
    }
    std::shared_ptr<const ProcessDiscoveryService> discovery = _discovery;
    return [discovery](qint64 pid) { return discovery->pidExists(pid); };
}

QStringList TunnelObserverService::knownSecrets() const {
    return _knownSecrets ? _knownSecrets() : environmentSecrets();
}

QString TunnelObserverService::_profileHealthKey(const TunnelProfile &profile) { return tunnelProfileHealthKey(profile); }

QString TunnelObserverService::_normalizeProjectPath(const QString &path) { return normalizeSerenaProjectPath(path); }

bool TunnelObserverService::_projectPathBelongsToProfile(const QString &candidateKey, const QString &projectKey) {
    return serenaProjectPathBelongsTo(candidateKey, projectKey);
}

QString TunnelObserverService::_normalizeBaseUrl(const QString &healthAddress) {
    return normalizeTunnelAdminBaseUrl(healthAddress);
}

QCoro::Task<TunnelProfile> TunnelObserverService::parseProfileYaml(QString path, QString name, QString yaml) {
    co_return TunnelProfileFileReader::parseProfileYaml(path, name, yaml);
}

QCoro::Task<TunnelObserverResult> TunnelObserverService::discover() {
    const QStringList secrets = knownSecrets();
    std::optional<QString> executable;
    try {
        executable = co_await _resolveTunnelClient();
    } catch (const std::exception &error) {
        co_return TunnelObserverResult::failure(std::nullopt, maskKnownSecrets(errorText(error), secrets));
    }
    if (!executable) {
        co_return TunnelObserverResult::failure(std::nullopt, QStringLiteral("tunnel-client executable was not found."));
    }
    try {
        RunOptions options;
        options.keepControlPlaneKey = true;
        options.clock = _clock;
        options.outputLimit = kListingOutputLimit;
        options.onlyReads = true;
        // Named, not a temporary of the co_await below (GCC 12).
        const QString program = *executable;
        const auto list = [program, options]() { return runListing(program, options, kListingTimeout); };
        ProcessResult listing;
        try {
            listing = co_await _listing.run(list);
        } catch (const TimeoutError &) {
            co_return TunnelObserverResult::failure(executable, QStringLiteral("tunnel-client profiles list timed out."));
        }
        if (listing.exitCode != 0 || listing.crashed) {
            co_return TunnelObserverResult::failure(
                executable, maskKnownSecrets(usefulText(listing.standardError, listing.standardOutput, QString()), secrets));
        }

        qsizetype refused = 0;
        QList<TunnelProfileListing> listed =
            TunnelProfileFileReader::parseProfileListing(listing.standardOutput, &refused);
        // What is listed is kept; the listing's text (up to 16 MiB) is not.
        listing = ProcessResult();
        if (refused == 1) {
            qCWarning(observerLog).noquote()
                << "Skipping 1 listed tunnel profile - its name is not one tunnel-client gives a profile, or its line "
                   "is longer than"
                << TunnelProfileFileReader::kMaximumListingLineLength << "characters";
        } else if (refused > 1) {
            qCWarning(observerLog).noquote()
                << "Skipping" << refused
                << "listed tunnel profiles - their names are not ones tunnel-client gives a profile, or their lines "
                   "are longer than"
                << TunnelProfileFileReader::kMaximumListingLineLength << "characters";
        }
        if (listed.size() > kMaximumListedProfiles) {
            const qsizetype leftOut = listed.size() - kMaximumListedProfiles;
            // The first by name, names alike in listing order. Listed names
            // are ASCII: this is the order of their lower-cased forms, the
            // order the profiles are given in.
            std::vector<qsizetype> order(std::size_t(listed.size()));
            std::iota(order.begin(), order.end(), qsizetype(0));
            const auto first = order.begin() + kMaximumListedProfiles;
            std::partial_sort(order.begin(), first, order.end(), [&listed](qsizetype a, qsizetype b) {
                const int names = listed.at(a).name.compare(listed.at(b).name, Qt::CaseInsensitive);
                return names != 0 ? names < 0 : a < b;
            });
            QList<TunnelProfileListing> kept;
            kept.reserve(kMaximumListedProfiles);
            for (auto at = order.begin(); at != first; ++at) {
                kept.append(listed.at(*at));
            }
            listed = std::move(kept);
            qCWarning(observerLog).noquote() << "Skipping" << leftOut << "listed tunnel profiles - only the first"
                                             << kMaximumListedProfiles << "by name are listed";
        }

        // Each listed file is read at most once, however many names it has.
        QHash<QString, ListedProfileFile> files;
        QHash<QString, ReadProfileFile> read;
        QStringList unreadable;
        std::vector<TunnelProfile> parsed;
        parsed.reserve(std::size_t(listed.size()));
        int readSinceTurn = 0;
        int takenSinceTurn = 0;
        for (const TunnelProfileListing &entry : std::as_const(listed)) {
            auto file = files.find(entry.path);
            const bool reads = file == files.end();
            // Thousands of profiles are read a few at a time (and thousands
            // of names of one file taken a few hundred at a time), the event
            // loop served in between.
            if ((reads && ++readSinceTurn > kFilesReadPerTurn) || ++takenSinceTurn > kProfilesTakenPerTurn) {
                readSinceTurn = reads ? 1 : 0;
                takenSinceTurn = 1;
                co_await nextLoopTurn();
            }
            if (reads) {
                file = files.insert(entry.path, readListedProfileFile(entry.path, entry.name, read));
                if (!file->profile && !file->missing) {
                    unreadable.append(entry.path);
                }
            }
            ++file->names;
            if (!file->profile) {
                continue;
            }
            TunnelProfile profile = *file->profile;
            if (profile.name() != entry.name) {
                TunnelProfileData data = profile.data();
                data.name = entry.name;
                profile = TunnelProfile(std::move(data));
            }
            if (profile.projectPath().trimmed().isEmpty() && _projectFolder) {
                const QString folder = _projectFolder(profile).trimmed();
                if (!folder.isEmpty()) {
                    TunnelProfileChanges changes;
                    changes.projectPath = folder;
                    profile = profile.copyWith(changes);
                }
            }
            parsed.push_back(std::move(profile));
        }
        _profileFiles = std::move(read);
        // Each file that was not read is told once, with how many names it has.
        for (const QString &path : std::as_const(unreadable)) {
            const ListedProfileFile &file = files[path];
            const QString more = file.names > 1 ? QStringLiteral(" and %1 more").arg(file.names - 1) : QString();
            qCWarning(observerLog).noquote() << "Skipping tunnel profile" << file.name + more << "- its file" << path
                                             << "cannot be read:" << file.error;
        }
        // A bounded number at a time: each probe holds a connection and its
        // timers while it runs.
        std::vector<TunnelProfile> probed = co_await awaitAllBounded<TunnelProfile>(
            parsed.size(), kProbesAtOnce, [this, &parsed](std::size_t index) {
                return probeDisplayHealth(parsed[index]);
            });
        std::stable_sort(probed.begin(), probed.end(), [](const TunnelProfile &a, const TunnelProfile &b) {
            return a.name().toLower() < b.name().toLower();
        });
        co_return TunnelObserverResult(QList<TunnelProfile>(probed.begin(), probed.end()), executable, std::nullopt);
    } catch (const std::exception &error) {
        co_return TunnelObserverResult::failure(executable, maskKnownSecrets(errorText(error), secrets));
    }
}

TunnelObserverService::ListedProfileFile
TunnelObserverService::readListedProfileFile(const QString &path, const QString &name,
                                             QHash<QString, ReadProfileFile> &read) const {
    ListedProfileFile listed;
    listed.name = name;
    // Looked at before it is read: a change meanwhile shows at the next look.
    const std::optional<FileIdentity> identity = fileIdentity(path);
    if (identity) {
        const auto known = _profileFiles.constFind(path);
        if (known != _profileFiles.constEnd() && known->identity == *identity) {
            read.insert(path, *known);
            listed.profile = known->profile;
            return listed;
        }
    }
    // tunnel-client runs a file with bytes that are not UTF-8 (in a comment
    // or a value it does not use): it is listed too, those bytes read as
    // replacement characters. A listed path that is not a regular file of a
    // profile's size (a pipe, a device, a huge file) costs only its own
    // profile, and is never waited on.
    const FileAccess::Read bytes = FileAccess::readWhole(path, TunnelProfileFileReader::kMaximumFileBytes);
    if (!bytes.bytes) {
        listed.missing = bytes.missing;
        listed.error = bytes.error;
        return listed;
    }
    const QString text = TunnelProfileFileReader::decodeProfileText(*bytes.bytes);
    listed.profile = TunnelProfileFileReader::parseProfileYaml(path, name, text);
    // A project named in a batch file the command calls is looked up afresh
    // each time: that file may change on its own.
    if (identity && !TunnelProfileFileReader::batchFileOfCommand(listed.profile->command())) {
        read.insert(path, ReadProfileFile{*identity, *listed.profile});
    }
    return listed;
}

QCoro::Task<TunnelProfile> TunnelObserverService::probeHealth(TunnelProfile profile) {
    return _healthProbe._probeHealth(std::move(profile), false);
}

QCoro::Task<TunnelProfile> TunnelObserverService::probeDisplayHealth(TunnelProfile profile) {
    return _healthProbe._probeHealth(std::move(profile), true);
}

QCoro::Task<TunnelProfile> TunnelObserverService::_probeHealth(TunnelProfile profile, bool displayMode) {
    return _healthProbe._probeHealth(std::move(profile), displayMode);
}

QCoro::Task<bool> TunnelObserverService::probeLocalLiveness(TunnelProfile profile) {
    return _healthProbe.probeLocalLiveness(std::move(profile));
}

QCoro::Task<TunnelControlPlaneProbeResult> TunnelObserverService::probeControlPlane(TunnelProfile profile) {
    return _controlPlane.probeControlPlane(tunnelProfileHealthKey(profile), profile.healthAddress(), profile.tunnelId());
}

QCoro::Task<qint64> TunnelObserverService::_updateSessionTokenEstimate(TunnelProfile profile) {
    return _tokens.updateSessionTokenEstimate(profile.projectPath());
}

QCoro::Task<QMap<QString, qint64>> TunnelObserverService::estimateSessionTokensByProfile(QList<TunnelProfile> profiles) {
    // Looked up, not searched: thousands of profiles are as many look-ups.
    QSet<QString> seen;
    QList<TunnelProfile> estimated;
    for (const TunnelProfile &profile : profiles) {
        const QString key = tunnelProfileProjectKey(profile);
        if (key.isEmpty() || seen.contains(key)) {
            continue;
        }
        seen.insert(key);
        estimated.append(profile);
    }
    QMap<QString, qint64> totals;
    if (estimated.isEmpty()) {
        co_return totals;
    }
    std::vector<QCoro::Task<qint64>> updates;
    for (const TunnelProfile &profile : estimated) {
        updates.push_back(_tokens.updateSessionTokenEstimate(profile.projectPath()));
    }
    const std::vector<qint64> results = co_await awaitAll(std::move(updates));
    for (qsizetype i = 0; i < estimated.size(); ++i) {
        totals.insert(estimated.at(i).name().trimmed().toLower(), results.at(static_cast<std::size_t>(i)));
    }
    co_return totals;
}

QCoro::Task<bool> TunnelObserverService::primeSerenaLiveTail(TunnelProfile profile) {
    return _liveTail.primeSerenaLiveTail(profile.projectPath(), profile.lastAiActivityAt());
}

QCoro::Task<SerenaLiveDelta> TunnelObserverService::readSerenaLiveDelta(TunnelProfile profile) {
    return _liveTail.readSerenaLiveDelta(profile.projectPath());
}

void TunnelObserverService::forgetPresence(const TunnelProfile &profile) {
    const QString key = tunnelProfileHealthKey(profile);
    // What runs of it next is a new process.
    _presence.noteTunnelProcessReplaced(key);
    _presenceCache.remove(key);
    _presence.clearLogsPolledAt(key);
    _healthProbe.forgetDisplayProbeFailures(key);
}

void TunnelObserverService::noteTunnelProcessReplaced(const TunnelProfile &profile) {
    _presence.noteTunnelProcessReplaced(tunnelProfileHealthKey(profile));
}

void TunnelObserverService::dispose() {
    _adminClient.close();
    _serenaLogIndex.dropRunningScans();
    _healthProbe.clearDisplayProbeFailures();
}

} // namespace vendrel
