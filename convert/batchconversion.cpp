// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/batchconversion.h"

#include <algorithm>

#include "media/audiotags.h"

ListProvider::ListProvider(QList<ConversionItem> items) : m_items(std::move(items)) {}

// Answers at once, in list order; once past the end, every call answers nothing.
void ListProvider::Next(Answer answer) {
    if (m_next >= m_items.size()) {
        answer(std::nullopt);
        return;
    }
    answer(m_items[m_next++]);
}

QStringList ListProvider::ListedSources() const {
    QStringList sources;
    sources.reserve(m_items.size());
    for (const ConversionItem& item : m_items) sources << item.source;
    return sources;
}

QStringList ListProvider::Untaken() const {
    QStringList sources;
    // Everything from `m_next` on is untaken: of 5 items with 2 handed out, the last 3.
    for (qsizetype i = m_next; i < m_items.size(); ++i) sources << m_items[i].source;
    return sources;
}

BatchConversion::BatchConversion(ItemProvider& items, ConversionEngine& engine, int jobs,
                                 QObject* parent)
    : QObject(parent), m_items(items), m_shared(&engine), m_jobs(std::max(1, jobs)) {}

BatchConversion::~BatchConversion() {
    // Each file stops its tool; its unfinished result goes with it.
    qDeleteAll(std::exchange(m_running, {}));
}

void BatchConversion::Start() {
    Fill();
    FinishWhenIdle();
}

void BatchConversion::Fill() {
    // The guard stops re-entry: Take calls Fill, and a provider that answers at once would
    // otherwise recurse once per item.
    if (m_filling) return;
    m_filling = true;
    while (m_state == State::Taking && m_running.size() < m_jobs) {
        // While an answer is pending the state is Asking, which ends the loop; an answer given at
        // once sets Taking again and the loop goes on.
        m_state = State::Asking;
        m_items.Next([this](std::optional<ConversionItem> item) { Take(std::move(item)); });
    }
    m_filling = false;
}

void BatchConversion::Take(std::optional<ConversionItem> item) {
    // An answer that comes after Stop or after the list ended is dropped.
    if (m_state != State::Asking) return;
    if (!item) {
        m_state = State::Draining;
        FinishWhenIdle();
        return;
    }
    m_state = State::Taking;
    // The claims' list of sources is refreshed only when the provider's list generation has
    // changed.
    if (m_items.ListGeneration() != m_listGeneration) {
        m_listGeneration = m_items.ListGeneration();
        m_shared.claims.SetListed(m_items.ListedSources());
    }
    // The index is the order of taking and keys both `m_running` and `m_results`, so results sort
    // in list order.
    const int index = m_taken++;
    auto* pipeline = new FilePipeline(std::move(*item), m_shared, this);
    m_running.insert(index, pipeline);
    connect(pipeline, &FilePipeline::Finished, this,
            [this, index](const FileResult& result) { Ended(index, result); });
    emit FileStarted(pipeline);
    pipeline->Start();
    // A file taken during a pause is started and then paused at once.
    if (m_paused) pipeline->Pause();
    // An answer that came later than asked keeps the slots filling.
    Fill();
}

void BatchConversion::Ended(int index, const FileResult& result) {
    // The pipeline is deleted later because this runs from its own Finished signal.
    if (FilePipeline* pipeline = m_running.take(index)) pipeline->deleteLater();
    m_results.insert(index, result);
    emit FileFinished(result);
    // A freed slot is refilled before the idle check, so the batch ends only when nothing more is
    // taken.
    Fill();
    FinishWhenIdle();
}

void BatchConversion::Stop() {
    if (IsFinished()) return;
    // The Stopped state makes Take drop any answer still to come.
    m_state = State::Stopped;
    for (auto it = m_running.begin(); it != m_running.end(); ++it) {
        FileResult result;
        result.source = it.value()->Item().source;
        result.status = FileStatus::Stopped;
        result.reason = QStringLiteral("stopped");
        result.milliseconds = it.value()->Elapsed();
        m_results.insert(it.key(), result);
        delete it.value();
    }
    m_running.clear();
    // Untaken sources are numbered on from `m_taken`: with 3 taken and 2 left, they get 4 and 5
    // (indices 3 and 4).
    int index = m_taken;
    for (const QString& source : m_items.Untaken()) {
        FileResult result;
        result.source = source;
        result.status = FileStatus::NotStarted;
        m_results.insert(index++, result);
    }
    // A stopped batch does not wait for an answer it asked for.
    AnnounceFinished();
}

void BatchConversion::Pause() {
    m_paused = true;
    for (FilePipeline* pipeline : std::as_const(m_running)) pipeline->Pause();
}

void BatchConversion::Resume() {
    m_paused = false;
    for (FilePipeline* pipeline : std::as_const(m_running)) pipeline->Resume();
}

int BatchConversion::Count(FileStatus status) const {
    // Counts only ended files; files still running are not in `m_results`.
    return static_cast<int>(
        std::count_if(m_results.begin(), m_results.end(),
                      [status](const FileResult& r) { return r.status == status; }));
}

QStringList BatchConversion::InHand() const {
    QStringList sources;
    for (const FilePipeline* pipeline : m_running) sources << pipeline->Item().source;
    return sources;
}

QMap<int, FileProgress> BatchConversion::InHandProgress() const {
    QMap<int, FileProgress> progress;
    for (auto it = m_running.begin(); it != m_running.end(); ++it)
        progress.insert(it.key(), {it.value()->SecondsDone(), it.value()->SourceSeconds()});
    return progress;
}

void BatchConversion::FinishWhenIdle() {
    // The batch finishes only once the list has ended and no pipeline is left.
    if (m_state != State::Draining || !m_running.isEmpty()) return;
    m_state = State::Finished;
    AnnounceFinished();
}

void BatchConversion::AnnounceFinished() {
    // Nothing of the batch's stays running between batches.
    StopTagReading();
    // Queued, so Finished reaches its receivers only after the current call, such as Stop, has
    // returned.
    QMetaObject::invokeMethod(this, &BatchConversion::Finished, Qt::QueuedConnection);
}
