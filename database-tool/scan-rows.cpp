// SPDX-License-Identifier: GPL-2.0-or-later
#include "scan-rows.h"

#include "record/severity.h"

namespace {

// "<head> (?,?,?),(?,?,?)..." with `rows` groups of `columns` parameters.
std::string multi_row_insert(const char* head, size_t columns, size_t rows)
{
    // The first parameter is written here, so the loop adds columns - 1 more; both counts must be
    // at least 1 for valid SQL.
    std::string group = "(?";
    for (size_t column = 1; column < columns; ++column)
        group += ",?";
    group += ")";
    std::string sql = head;
    for (size_t row = 0; row < rows; ++row)
        sql += (row ? "," : " ") + group;
    return sql;
}

// Clearing the pointer makes a second call harmless, as when the destructor follows a failed
// prepare().
void finalize(sqlite3_stmt*& statement)
{
    sqlite3_finalize(statement);
    statement = nullptr;
}

} // namespace

ScanRowWriter::ScanRowWriter(sqlite3* db) : db_(db)
{
    filling_.reserve(kBatchRows);
    // The thread starts only once the statements it uses exist. Otherwise writer_ stays
    // unjoinable, which finish() recognises.
    if (prepare(kBatchRows, &full_batch_))
        writer_ = std::thread([this] { write_queued(); });
}

ScanRowWriter::~ScanRowWriter()
{
    // The thread must have ended before its statements are finalized; after an earlier finish()
    // this call does nothing more.
    finish();
    finalize(full_batch_.items);
    finalize(full_batch_.details);
}

bool ScanRowWriter::prepare(size_t rows, Statements* statements)
{
    const std::string items = multi_row_insert("INSERT INTO items (id, name, fragments, severity) VALUES", 4, rows);
    const std::string details = multi_row_insert("INSERT INTO item_details (id, size, is_dir) VALUES", 3, rows);
    if (sqlite3_prepare_v2(db_, items.c_str(), -1, &statements->items, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, details.c_str(), -1, &statements->details, nullptr) != SQLITE_OK) {
        finalize(statements->items);
        finalize(statements->details);
        return false;
    }
    return true;
}

// Touches filling_ without a lock, so calls must not overlap. A failed write shows in the result
// of a later call, since the batch is written on the other thread.
bool ScanRowWriter::take(record::Record&& record)
{
    filling_.push_back({std::move(record.name), int(severity::fragment_count(record.extents)), record.severity,
                        record.size, record.is_dir != 0});
    if (filling_.size() == kBatchRows) {
        queue(std::move(filling_));
        // A moved-from vector has no promised content, so a fresh one takes its place.
        filling_ = Batch();
        filling_.reserve(kBatchRows);
    }
    return !failed_;
}

bool ScanRowWriter::finish()
{
    // No thread to join: either it never started, and prepared() is false, or an earlier call has
    // already joined it.
    if (!writer_.joinable())
        return prepared() && !failed_;
    if (!filling_.empty())
        queue(std::move(filling_));
    {
        // Set under the mutex, so the writer cannot miss the change between testing its condition
        // and going to sleep.
        std::lock_guard<std::mutex> hold(mutex_);
        ended_ = true;
    }
    queued_or_ended_.notify_one();
    writer_.join();
    return !failed_;
}

void ScanRowWriter::queue(Batch&& batch)
{
    std::unique_lock<std::mutex> hold(mutex_);
    // Holds the walk back when 64 batches of 64 rows, 4096 in all, are waiting.
    room_.wait(hold, [this] { return queued_.size() < kQueuedBatches; });
    queued_.push_back(std::move(batch));
    hold.unlock();
    queued_or_ended_.notify_one();
}

// The writer thread: batch after batch until the walk has ended and the
// queue is empty. After a failure the batches are only taken off, so the
// walk is never kept waiting for room.
void ScanRowWriter::write_queued()
{
    for (;;) {
        std::unique_lock<std::mutex> hold(mutex_);
        queued_or_ended_.wait(hold, [this] { return ended_ || !queued_.empty(); });
        // Leaves only on an empty queue, so batches still waiting when ended_ is set are written
        // first.
        if (queued_.empty())
            return;
        Batch batch = std::move(queued_.front());
        queued_.pop_front();
        // The lock is released before the SQL runs, so the walk can queue more batches meanwhile.
        hold.unlock();
        room_.notify_one();
        if (!failed_ && !write(batch))
            failed_ = true;
    }
}

bool ScanRowWriter::write(const Batch& batch)
{
    // Only a batch of another size needs statements prepared for it.
    if (batch.size() == kBatchRows)
        return write(batch, full_batch_);
    Statements tail; // the last batch, once
    const bool written = prepare(batch.size(), &tail) && write(batch, tail);
    finalize(tail.items);
    finalize(tail.details);
    return written;
}

// Binds every row of `batch` to `statements`, made for exactly that many.
bool ScanRowWriter::write(const Batch& batch, const Statements& statements)
{
    // Parameter numbers start at 1 and run on through all rows: the second row takes 5 to 8 in
    // items and 4 to 6 in item_details.
    int item = 0, detail = 0;
    for (const Row& row : batch) {
        const sqlite3_int64 id = next_id_++;
        sqlite3_bind_int64(statements.items, ++item, id);
        sqlite3_bind_text(statements.items, ++item, row.name.data(), int(row.name.size()), SQLITE_STATIC);
        sqlite3_bind_int(statements.items, ++item, row.fragments);
        sqlite3_bind_double(statements.items, ++item, row.severity);
        sqlite3_bind_int64(statements.details, ++detail, id);
        sqlite3_bind_int64(statements.details, ++detail, row.size);
        sqlite3_bind_int(statements.details, ++detail, row.is_dir ? 1 : 0);
    }
    // Each statement inserts the whole batch in one step; item_details is not tried when items
    // failed.
    const bool written = sqlite3_step(statements.items) == SQLITE_DONE && sqlite3_step(statements.details) == SQLITE_DONE;
    sqlite3_reset(statements.items); // lets go of the names before they go
    sqlite3_reset(statements.details);
    return written;
}
