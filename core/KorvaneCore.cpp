// Engine object, file closing, progress and log services.
#include "KorvaneCore.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/thread.h>

#include "ByteOrder.h"

namespace {
std::atomic<bool> g_stop_requested{false};

// wxFFile::Close keeps its FILE* when fclose fails (a full disk at the last
// flush), although fclose has freed it: a second Close would free it again.
bool CloseOnce(wxFFile& file)
{
    if (!file.IsOpened())
        return true;
    FILE* fp = file.fp();
    file.Detach();
    return std::fclose(fp) == 0;
}
} // namespace

KorvaneCore::KorvaneCore()
{
    CommonInit();
}

KorvaneCore::KorvaneCore(Report* report_to)
{
    CommonInit();
    report = report_to;
}

void KorvaneCore::CommonInit()
{
    input_file = &input_object_;
    output_file = &spare_object_;
    spare_file = &spare_object_;

    // calloc takes buffers this large straight from the system, already zero:
    // a page costs nothing until a pass first uses it.
    frame_buffer = static_cast<uint8_t*>(std::calloc(kFrameBufferSize, 1));
    if (frame_buffer == nullptr || !pass_index.IsReady()) {
        // One report, whichever buffer failed: 21 is both buffers in MiB.
        wxLogError("%s", _("Error: ") +
                             wxString::Format(_("Not enough free memory: %d MiB are needed."), 21));
        std::free(frame_buffer);
        frame_buffer = nullptr;
        pass_index.Release();
    }
}

KorvaneCore::~KorvaneCore()
{
    range_writer_.Cancel();
    DiscardOutput();
    CloseOnce(input_object_);
    CloseOnce(spare_object_);
    std::free(frame_buffer);
    ClearHeaderRecords();
}

void KorvaneCore::ClearHeaderRecords()
{
    delete[] main_header;
    main_header = nullptr;
    main_header_pos = 0;
    for (auto& record : stream_header) {
        delete[] record.header;
        record.header = nullptr;
        record.pos = 0;
        record.size = 0;
    }
    delete[] odml_header;
    odml_header = nullptr;
    odml_header_pos = 0;
    odml_header_size = 0;
}

bool KorvaneCore::StoppedWhileFinishing()
{
    // Only a separate output can still be given up; in place the finishing
    // steps run to their end (and the pass then says the stop came too late).
    if (!keep_original || !StopRequested())
        return false;
    CloseFiles(true);
    MemoLogWriter(_("Operation stopped by user.\n"), false);
    return true;
}

bool KorvaneCore::CloseFiles(bool delete_output)
{
    // Nothing may still be copied into a file that is closed (or deleted).
    range_writer_.Cancel();
    if (delete_output && cover_in_place_)
        CoverMovedStretch();
    cover_in_place_ = false;
    // An output not committed by now is unfinished, whoever closes it: only
    // its temporary file goes, never what stands under the final name.
    DiscardOutput();
    if (input_lock_fd_ >= 0) {
        ::close(input_lock_fd_);
        input_lock_fd_ = -1;
    }
    const bool input_closed = CloseOnce(input_object_);
    const bool output_closed = CloseOnce(spare_object_);
    return input_closed && output_closed;
}

bool KorvaneCore::Fail(Failure what, bool delete_output)
{
    ReportFailure(what);
    CloseFiles(delete_output);
    return false;
}

void KorvaneCore::ReportFailure(Failure what)
{
    wxString text;
    switch (what) {
    case Failure::kInputSeek:
        text = _("Input file seek error.\n");
        break;
    case Failure::kInputRead:
        text = _("Input file read error.\n");
        break;
    case Failure::kInput:
        text = _("Input file error.\n");
        break;
    case Failure::kOutputSeek:
        text = _("Output file seek error.\n");
        break;
    case Failure::kOutputRead:
        text = _("Output file read error.\n");
        break;
    case Failure::kOutputWrite:
        text = _("Output file write error.\n");
        break;
    case Failure::kOutput:
        text = _("Output file error.\n");
        break;
    }
    MemoLogWriter(_("Error: ") + text, true);
}

PassOutput& KorvaneCore::UseOutput(PassOutput::Mode mode, bool cut_out)
{
    if (!pass_output_ || pass_output_->Kind() != mode || pass_output_->Cuts() != cut_out)
        pass_output_ = PassOutput::Make(mode, cut_out, *this);
    return *pass_output_;
}

bool KorvaneCore::CopyToOutput(uint64_t in_at, uint64_t out_at, uint64_t n)
{
    return range_writer_.Copy(in_at, out_at, n) || OutputFailed();
}

bool KorvaneCore::WriteToOutput(uint64_t out_at, const uint8_t* data, size_t n)
{
    return range_writer_.Write(out_at, data, n) || OutputFailed();
}

bool KorvaneCore::OutputFailed()
{
    const bool read = range_writer_.Failed() == RangeWriter::Failure::kRead;
    // A read that failed at a false end: another program cut the input short.
    struct stat now;
    if (read && input_file->IsOpened() && ::fstat(fileno(input_file->fp()), &now) == 0 &&
        static_cast<uint64_t>(now.st_size) < input_length_) {
        MemoLogWriter(_("Error: ") + _("The input file became shorter during the repair; it is left as it is.\n"),
                      true);
        CloseFiles(true);
        return false;
    }
    MemoLogWriter(_("Error: ") + WithReason(read ? _("Input file read error.\n") : _("Output file write error.\n"),
                                            range_writer_.Error()),
                  true);
    CloseFiles(true);
    return false;
}

bool KorvaneCore::ReportProgress(int percent)
{
    if (report == nullptr || report->Progress(percent))
        return true;
    CloseFiles(true);
    return false;
}

void KorvaneCore::MemoLogWriter(const wxString& text, bool notify)
{
    if (log_hook)
        log_hook(text, notify);
    if (report != nullptr)
        report->Log(text, notify);
    else if (notify)
        wxLogError("%s", text); // literal: a percent sign in the text stays as it is
}

bool KorvaneCore::StopRequested()
{
    if (g_stop_requested.load())
        return true;
    {
        // wxThread's own Pause can miss its wake-up when Delete comes while the
        // thread is entering its pause, so the window pauses jobs here instead.
        std::unique_lock<std::mutex> lock(job_mutex_);
        job_changed_.wait(lock, [this] { return !job_paused_ || job_stop_; });
        if (job_stop_)
            return true;
    }
    if (!wxThread::IsMain()) {
        wxThread* self = wxThread::This();
        if (self != nullptr && self->TestDestroy())
            return true;
    }
    return false;
}

void KorvaneCore::RequestPause(bool pause)
{
    {
        std::lock_guard<std::mutex> lock(job_mutex_);
        job_paused_ = pause;
    }
    job_changed_.notify_all();
}

void KorvaneCore::RequestJobStop()
{
    {
        std::lock_guard<std::mutex> lock(job_mutex_);
        job_stop_ = true;
    }
    job_changed_.notify_all();
}

void KorvaneCore::ClearJobRequests()
{
    std::lock_guard<std::mutex> lock(job_mutex_);
    job_paused_ = false;
    job_stop_ = false;
}

void KorvaneCore::RequestStop()
{
    g_stop_requested.store(true);
}

void KorvaneCore::ClearStopRequest()
{
    g_stop_requested.store(false);
}
