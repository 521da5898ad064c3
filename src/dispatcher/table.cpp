/*
 * Holds the program's own commands as one table built by the compiler, and finds an entry by name.
 * The bodies are thin adapters: each picks from the invocation's context what the command's
 * function needs, adds the page's arguments and returns the result for rows.h to convert. Small
 * helpers build the context records that several bodies share. The table gives each body its
 * public name, thread kind, area and argument keys; a sorted index over it serves the lookup, and
 * compile-time checks guard the counts, the name lengths and uniqueness.
 */
#include "dispatcher/table.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "autostart/autostart.h"
#include "catalog/presets.h"
#include "commands/dictionary.h"
#include "commands/download.h"
#include "commands/file_ops.h"
#include "commands/llm.h"
#include "commands/llm_models.h"
#include "commands/llm_settings.h"
#include "commands/file_transcription.h"
#include "commands/float_panel.h"
#include "commands/history.h"
#include "commands/log_settings.h"
#include "commands/model.h"
#include "commands/model_dirs.h"
#include "commands/model_load.h"
#include "commands/model_path.h"
#include "commands/performance.h"
#include "commands/preview.h"
#include "commands/shortcuts.h"
#include "commands/text_insertion.h"
#include "commands/tiloma.h"
#include "commands/tiloma_cloud.h"
#include "commands/tiloma_events.h"
#include "commands/tiloma_memory.h"
#include "commands/tiloma_settings.h"
#include "commands/recording.h"
#include "commands/transcribe.h"
#include "commands/tray.h"
#include "commands/updater.h"
#include "commands/window.h"
#include "config/app_config.h"
#include "config/settings.h"
#include "dictionary/config.h"
#include "dispatcher/context.h"
#include "dispatcher/rows.h"
#include "float_panel/state.h"
#include "inplace/inplace.h"
#include "review/review.h"
#include "llm/config/profile.h"
#include "llm/config/provider.h"
#include "permissions/permissions.h"
#include "services/config_save.h"

namespace dispatcher {

namespace {

using rows::PendingRecord;
using Text = std::string;
using OptText = std::optional<std::string>;
using OptBool = std::optional<bool>;
using Bytes = std::vector<std::uint8_t>;

// ---- Bodies built so far: the commands' own functions over the context ----

namespace bodies {

// Many bodies share their name with the function they call, so the namespace in front is needed:
// an unqualified load_config would find this body first. A failed result reaches the page as its
// error text, a good one as JSON.
utils::Result<config::LoadConfigResult> load_config(Invocation&) { return config::load_config(); }

// The whole configuration arrives under the key "config" and is already a typed record here; JSON
// that cannot be read as one is answered with an error before this body runs. The record is the
// body's own, so it is moved on.
utils::Result<void> save_config(Invocation& call, config::AppConfig incoming) {
    return config::save_config(std::move(incoming), call.context.services);
}

// Not to be confused with get_model_storage_path_cmd below, which takes a model id and a backend.
// This one has no arguments and comes from the settings code.
utils::Result<std::string> get_model_storage_path(Invocation&) { return config::get_model_storage_path(); }

// A plain bool leaves no room for an error text: the page gets true or false unless something
// throws.
bool config_exists(Invocation&) { return config::config_exists(); }

// The window is the one whose page made the call, and null when the caller is no window's page.
// The raw pointer is borrowed; the call holds a share of the window until the answer is sent.
utils::Result<void> show_window(Invocation& call) { return commands::window::show_window(call.window.get()); }

// Runs as a pool task, so the main thread is handed in for whatever has to happen there. The
// desktop input is null in a run without a desktop and is passed on as it is.
utils::Result<void> simulate_input(Invocation& call, Text text) {
    return commands::text_insertion::simulate_input(call.context.state, call.context.desktop_input,
                                                    call.context.main_thread, text);
}

// The four permission commands are marked sync and so run on the main thread. They get the desktop
// input as a pointer that may be null.
bool check_accessibility_permission(Invocation& call) {
    return permissions::check_accessibility_permission(call.context.desktop_input);
}

bool request_accessibility_permission(Invocation& call) {
    return permissions::request_accessibility(call.context.desktop_input);
}

// Whatever the reset does, the page gets null once it returns; only an exception turns into an
// error answer.
utils::Result<void> reset_input_monitoring_permission(Invocation& call) {
    permissions::reset_input_monitoring_permission(call.context.desktop_input);
    return {};
}

// Besides the desktop input this needs the path of the running program, which the text insertion
// code supplies.
bool check_signature_changed(Invocation& call) {
    return permissions::check_signature_changed(call.context.desktop_input, commands::text_insertion::own_executable());
}

utils::Result<void> hide_window(Invocation& call) { return commands::window::hide_window(call.window.get()); }

// One command for both directions: true shows and false hides. The argument is a plain bool, so
// the row marks it as required.
utils::Result<void> set_window_visible(Invocation& call, bool visible) {
    return commands::window::set_window_visible(call.window.get(), visible);
}

// Gathers what showing and hiding the panel need, afresh for each call. The state and the order
// are dereferenced without a test, so the context must hold both; its defaults create them. The
// initialisers have to follow the member order of PanelContext.
commands::float_panel::PanelContext panel_context(Invocation& call) {
    auto& context = call.context;
    return {.state = *context.state,
            .events = context.events,
            .windows = context.windows,
            .order = *context.float_panel_order,
            .preinit_audio_capture = context.preinit_audio_capture,
            .spawn = [&tasks = context.tasks](std::function<void()> task) { tasks.spawn(std::move(task)); }};
}

// Show and hide are both async and may overlap on pool threads. They are handed the same order
// object from the context, which is what lets them be put in sequence; a separate one per call
// would lose that.
utils::Result<void> show_float_panel(Invocation& call, float_panel::FloatPanelState state) {
    return commands::float_panel::show_float_panel(panel_context(call), state);
}

// The reason may be left out, and the absence is passed on as an empty optional rather than as an
// empty text.
utils::Result<void> hide_float_panel(Invocation& call, OptText reason) {
    return commands::float_panel::hide_float_panel(panel_context(call), reason);
}

// Needs only the windows, so no panel context is built. The height travels as text under
// "previewHeight", not as a number, and may be missing.
utils::Result<void> set_float_panel_height(Invocation& call, bool expanded, OptText preview_height) {
    return commands::float_panel::set_float_panel_height(call.context.windows, expanded, preview_height);
}

// Saving and resetting the position are sync, while reading it back is async, so a read can run
// beside either of them.
utils::Result<void> save_float_panel_position(Invocation& call) {
    return commands::float_panel::save_float_panel_position(call.context.windows);
}

utils::Result<void> reset_float_panel_position(Invocation& call) {
    return commands::float_panel::reset_float_panel_position(call.context.windows);
}

// The answer is a list of signed 32-bit numbers, so coordinates below zero survive the trip to the
// page.
utils::Result<std::vector<std::int32_t>> get_float_panel_position(Invocation& call) {
    return commands::float_panel::get_float_panel_position(call.context.windows);
}

// Filled by position: state, events, windows. The state is the application's shared one, so the
// four preview commands all work on the same text, and it must be set.
commands::preview::PreviewContext preview_context(Invocation& call) {
    return {*call.context.state, call.context.events, call.context.windows};
}

utils::Result<std::string> get_preview_text(Invocation& call) {
    return commands::preview::get_preview_text(preview_context(call));
}

utils::Result<void> clear_preview_text(Invocation& call) {
    return commands::preview::clear_preview_text(preview_context(call));
}

// The text is the row's only argument and is required; clearing has a command of its own and takes
// none.
utils::Result<void> update_preview_text(Invocation& call, Text text) {
    return commands::preview::update_preview_text(preview_context(call), text);
}

utils::Result<void> append_preview_text(Invocation& call, Text text) {
    return commands::preview::append_preview_text(preview_context(call), text);
}

// Carries the registry of cancel flags from the services. cancel_model_download and
// get_downloading_model_ids are handed the same registry, which is how a cancel reaches a download
// that is running in another task.
utils::downloader::DownloadContext download_context(Invocation& call) {
    return {call.context.events, call.context.model_locations, *call.context.services.download_cancels,
            call.context.download_settings};
}

// The sources come as a list of records and are moved on, since nothing here uses them again.
// prefer_china has three states: missing, true and false, and a missing one is not turned into
// false.
utils::Result<utils::downloader::DownloadResult> download_model_with_source(
    Invocation& call, Text model_id, std::vector<utils::downloader::DownloadSourceInfo> sources,
    OptText preferred_source, OptBool prefer_china) {
    auto context = download_context(call);
    return commands::download::download_model_with_source(context, model_id, std::move(sources), preferred_source,
                                                          prefer_china);
}

// The variant for a single address. It uses the same context and gives the same result type as the
// download with a source list, so the page can treat both answers alike.
utils::Result<utils::downloader::DownloadResult> download_model_from_url(Invocation& call, Text model_id, Text url,
                                                                         OptText backend) {
    auto context = download_context(call);
    return commands::download::download_model_from_url(context, model_id, url, backend);
}

// A helper, not a command. A missing text stays missing and an empty one becomes a view of length
// 0, so the two remain distinct. The view borrows the characters, so the text has to outlive it.
std::optional<std::string_view> view(const OptText& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// The view of backend points into this body's own parameter, which lives until the call has
// returned.
utils::Result<std::string> get_model_storage_path_cmd(Invocation&, Text model_id, OptText backend) {
    return commands::model_path::get_model_storage_path_cmd(model_id, view(backend));
}

// The answer is a bare bool, so the page cannot tell a failed check from a model that is not
// there, unless something throws.
bool check_model_exists_cmd(Invocation& call, Text model_id, OptText backend) {
    return commands::model_path::check_model_exists_cmd(call.context.services, model_id, view(backend));
}

// Works on the shared services and takes no model id: the command is not limited to one model.
utils::Result<void> invalidate_asr_models_cache(Invocation& call) {
    return commands::model_path::invalidate_asr_models_cache(call.context.services);
}

// Sync on purpose of effect: the download runs in a pool task, so this can reach the registry from
// the main thread while the download is still going on. The bool is passed to the page as it
// comes.
bool cancel_model_download(Invocation& call, Text model_id) {
    return commands::download::cancel_model_download(*call.context.services.download_cancels, model_id);
}

// Reads the same registry that the downloads and the cancel command use, so its list is about that
// registry and not about files on disk.
std::vector<std::string> get_downloading_model_ids(Invocation& call) {
    return commands::download::get_downloading_model_ids(*call.context.services.download_cancels);
}

// The common context of the four model folder commands: services, model locations and the process
// runner, filled by position.
commands::model_dirs::ModelFolderContext folder_context(Invocation& call) {
    return {call.context.services, call.context.model_locations, call.context.runner};
}

utils::Result<void> open_model_folder(Invocation& call, Text model_id) {
    auto context = folder_context(call);
    return commands::model_dirs::open_model_folder(context, model_id);
}

// A result around a bool has three outcomes: an error text, true and false. A false is a
// successful answer and must not be reported as a failure.
utils::Result<bool> remove_custom_asr_model_dir(Invocation& call, Text path) {
    auto context = folder_context(call);
    return commands::model_dirs::remove_custom_asr_model_dir(context, path);
}

// Takes the same single "path" key as the removal and gives the same three-way answer.
utils::Result<bool> add_custom_asr_model_dir(Invocation& call, Text path) {
    auto context = folder_context(call);
    return commands::model_dirs::add_custom_asr_model_dir(context, path);
}

utils::Result<std::vector<std::string>> get_custom_asr_model_dirs(Invocation& call) {
    auto context = folder_context(call);
    return commands::model_dirs::get_custom_asr_model_dirs(context);
}

// Differs from scan_asr_models below: this one is given the services and can fail, while the scan
// takes nothing from the context and gives its list without an error path.
utils::Result<std::vector<commands::model::AsrModelWithStatus>> get_asr_model_list(Invocation& call) {
    return commands::model::get_asr_model_list(call.context.services);
}

std::vector<presets::ModelPreset> scan_asr_models(Invocation&) { return commands::model::scan_asr_models(); }

// The events are passed by address; on this route the pointer is never null, because the context
// holds them by reference.
commands::model::ModelCommandContext model_context(Invocation& call) {
    return {call.context.services, &call.context.events};
}

utils::Result<bool> is_model_loaded(Invocation& call, Text model_id) {
    auto context = model_context(call);
    return commands::model::is_model_loaded(context, model_id);
}

// The optional old id stands before the required new one. That works because arguments are matched
// by key, not by place in the page's object; only the key order in the row has to follow this
// signature.
utils::Result<commands::model::SwitchAsrModelResponse> switch_asr_model(Invocation& call, OptText old_model_id,
                                                                        Text new_model_id) {
    auto context = model_context(call);
    return commands::model::switch_asr_model(context, old_model_id, new_model_id);
}

// Async like the other commands that load or switch a model, so the main thread stays free while
// it works.
utils::Result<commands::model::UnloadModelResponse> unload_model(Invocation& call, Text model_id) {
    auto context = model_context(call);
    return commands::model::unload_model(context, model_id);
}

// skipMemoryCheck is read (and must be a bool) but changes nothing.
utils::Result<commands::model::LoadModelResponse> load_model_by_id(Invocation& call, Text model_id, OptBool) {
    auto context = model_context(call);
    return commands::model::load_model_by_id(context, model_id);
}

// Marked sync, so the main thread is busy until the duration is known. The path is handed on as
// the page sent it.
utils::Result<std::uint32_t> get_audio_duration(Invocation&, Text audio_path) {
    return commands::transcribe::get_audio_duration(audio_path);
}

// Needs only the model manager, which has to be set by then, as it is dereferenced here. It runs
// on the main thread, where the restart command releases the models too.
utils::Result<void> cleanup_all_resources(Invocation& call) {
    return commands::transcribe::cleanup_all_resources(*call.context.services.model_manager);
}

// Takes the same request and gives the same response as transcribe_audio; the difference is the
// event sink it is handed, through which it can report while the call is still open.
utils::Result<commands::transcribe::TranscribeResponse> transcribe_audio_streaming(
    Invocation& call, commands::transcribe::TranscribeRequest request) {
    return commands::transcribe::transcribe_audio_streaming(call.context.services, request, &call.context.events);
}

utils::Result<commands::transcribe::TranscribeResponse> transcribe_audio(Invocation& call,
                                                                         commands::transcribe::TranscribeRequest request) {
    return commands::transcribe::transcribe_audio(call.context.services, request);
}

// The five recording commands work through the application handle. It is empty until the program
// sets it, so a call that comes earlier works with an empty handle.
utils::Result<void> start_vad_recording(Invocation& call, Text scene_id) {
    return commands::recording::start_vad_recording(call.context.app, scene_id);
}

// Takes no scene: the recording to stop is found through the application handle, not named by the
// page.
utils::Result<void> stop_vad_recording(Invocation& call) {
    return commands::recording::stop_vad_recording(call.context.app);
}

utils::Result<void> cancel_recording(Invocation& call) { return commands::recording::cancel_recording(call.context.app); }

// A single setter with the wanted mode, not a toggle, so repeating the call asks for the same mode
// again.
utils::Result<void> set_streaming_mode(Invocation& call, bool enabled) {
    return commands::recording::set_streaming_mode(call.context.app, enabled);
}

// The page's own route to the audio capture, through the application handle. The float panel uses
// the context's function of the same name instead, by way of panel_context.
utils::Result<void> preinit_audio_capture(Invocation& call) {
    return commands::recording::preinit_audio_capture(call.context.app);
}

// The page's log lines get null as their answer, whatever became of the line. Level and message
// are both texts, so swapping their keys in the row would still compile.
utils::Result<void> log_from_frontend(Invocation&, Text level, Text message) {
    log_settings::log_from_frontend(level, message);
    return {};
}

// Setting the level needs the services, reading it does not: get_log_level takes nothing from the
// context and cannot give an error.
utils::Result<void> set_log_level(Invocation& call, Text level) {
    return log_settings::set_log_level(call.context.services, level);
}

std::string get_log_level(Invocation&) { return log_settings::get_log_level(); }

// The open commands are handed the process runner; their path counterparts, get_models_dir_path
// and get_log_dir_path, get nothing and only answer a text.
utils::Result<void> open_models_dir(Invocation& call) { return log_settings::open_models_dir(call.context.runner); }

utils::Result<std::string> get_models_dir_path(Invocation&) { return log_settings::get_models_dir_path(); }

utils::Result<void> open_log_dir(Invocation& call) { return log_settings::open_log_dir(call.context.runner); }

utils::Result<std::string> get_log_dir_path(Invocation&) { return log_settings::get_log_dir_path(); }

// The three start-at-login commands need nothing from the context. They are async, so the system's
// settings are not read or changed on the main thread.
utils::Result<void> enable_autostart(Invocation&) { return autostart::enable_autostart(); }

utils::Result<void> disable_autostart(Invocation&) { return autostart::disable_autostart(); }

// A result around a bool: a state that cannot be determined is an error, not false.
utils::Result<bool> is_autostart_enabled(Invocation&) { return autostart::is_autostart_enabled(); }

utils::Result<std::vector<history::HistoryRecord>> load_history(Invocation&) {
    return commands::history::load_history();
}

// Both numbers are unsigned, so neither can be negative here. Whether pages count from 0 or 1 is
// settled in the history code; this layer does not shift them. They have the same type, so the
// compiler would not notice their keys being swapped.
utils::Result<std::vector<history::HistoryRecord>> load_history_paged(Invocation&, std::uint32_t page,
                                                                     std::uint32_t page_size) {
    return commands::history::load_history_paged(page, page_size);
}

// The count is 64 bits wide, unlike the 32-bit page numbers above.
utils::Result<std::uint64_t> get_history_count(Invocation&) { return commands::history::get_history_count(); }

// The page sends the list under the key "history"; the parameter is called records. Parameter
// names mean nothing to the page, only the keys in the row do.
utils::Result<void> save_history(Invocation&, std::vector<history::HistoryRecord> records) {
    return commands::history::save_history(records);
}

utils::Result<history::ArchiveStats> get_archive_stats(Invocation&) { return commands::history::get_archive_stats(); }

// Also the body of rebuild_stats.
utils::Result<history::StatsData> get_full_stats(Invocation&) { return commands::history::get_full_stats(); }

// Five arguments whose order must match the row's keys: content, duration, wordCount, timestamp,
// rawContent. duration and word_count are both 32-bit numbers, so swapped keys would compile and
// store each value as the other. Only the raw content may be missing.
utils::Result<history::HistoryRecord> add_history_record(Invocation&, Text content, std::uint32_t duration,
                                                         std::uint32_t word_count, std::uint64_t timestamp,
                                                         OptText raw_content) {
    return commands::history::add_history_record(content, duration, word_count, timestamp, raw_content);
}

// Deletes by id; clear_history below takes no argument at all and so cannot be narrowed by the
// page.
utils::Result<void> delete_history_record(Invocation&, Text id) { return commands::history::delete_history_record(id); }

utils::Result<void> clear_history(Invocation&) { return commands::history::clear_history(); }

// File transcriptions have their own record type and their own four commands, apart from the
// history commands above.
utils::Result<std::vector<file_transcription::FileTranscriptionRecord>> load_file_transcription_history(Invocation&) {
    return commands::file_transcription::load_file_transcription_history();
}

// Saves one record per call under the key "record", where save_history takes a whole list.
utils::Result<void> save_file_transcription(Invocation&, file_transcription::FileTranscriptionRecord record) {
    return commands::file_transcription::save_file_transcription(record);
}

utils::Result<void> delete_file_transcription(Invocation&, Text id) {
    return commands::file_transcription::delete_file_transcription(id);
}

utils::Result<void> clear_file_transcription_history(Invocation&) {
    return commands::file_transcription::clear_file_transcription_history();
}

// The exit and restart functions are empty until the shell is built and are passed on without a
// test here. The members are filled by position, and the two functions stand next to each other,
// so mind their order.
commands::updater::UpdaterContext updater_context(Invocation& call) {
    return {call.context.events, call.context.services, call.context.exit_application,
            call.context.restart_application, call.context.updater_settings};
}

// Three outcomes again: an error when the check fails, an update's details, or an empty optional,
// which is a successful check with nothing to offer.
utils::Result<std::optional<commands::updater::UpdateInfo>> check_for_updates_v2(Invocation& call,
                                                                                OptText language) {
    auto context = updater_context(call);
    return commands::updater::check_for_updates_v2(context, language);
}

// Takes nothing from the context, and neither does reset_remind_count, while
// increment_remind_count needs the updater context.
utils::Result<commands::updater::UpdateState> get_update_state(Invocation&) {
    return commands::updater::get_update_state();
}

// Answers with a number where the reset answers null, so the page need not ask for the state again
// to learn the count.
utils::Result<std::uint32_t> increment_remind_count(Invocation& call) {
    auto context = updater_context(call);
    return commands::updater::increment_remind_count(context);
}

utils::Result<void> reset_remind_count(Invocation&) { return commands::updater::reset_remind_count(); }

std::string get_app_version(Invocation&) { return commands::updater::get_app_version(); }

// Address and signature are both texts; their keys must keep this order in the row, because the
// compiler would accept either. The call is async and stays open until the download and
// installation return.
utils::Result<void> download_and_install_update_v2(Invocation& call, Text url, Text signature) {
    auto context = updater_context(call);
    return commands::updater::download_and_install_update_v2(context, url, signature);
}

// Takes no id, since it is not tied to one call. It is sync and can therefore run on the main
// thread while the download occupies a pool task. The null answer says that the cancel was
// requested, not that the download has ended.
utils::Result<void> cancel_download_v2(Invocation&) {
    commands::updater::cancel_download_v2();
    return {};
}

// Runs on the main thread. While the context has no exit function the command fails instead of
// ending the program some other way.
utils::Result<void> exit_app(Invocation& call) {
    auto context = updater_context(call);
    return commands::updater::exit_app(context);
}

// The file commands are sync and take nothing from the context. This layer hands the path on as it
// came; what it is relative to is decided in the file code.
utils::Result<std::string> read_text_file(Invocation&, Text relative_path) {
    return commands::file_ops::read_text_file(relative_path);
}

// Path first, then content: both are texts, so the order of the keys in the row is the only thing
// that keeps them apart.
utils::Result<void> write_text_file(Invocation&, Text relative_path, Text content) {
    return commands::file_ops::write_text_file(relative_path, content);
}

// The content is answered as a list of bytes, so data that is no valid text can be read as well,
// unlike with read_text_file.
utils::Result<Bytes> read_binary_file(Invocation&, Text relative_path) {
    return commands::file_ops::read_binary_file(relative_path);
}

// Path and data differ in type here, so swapped keys would be refused when the arguments are read.
utils::Result<void> write_binary_file(Invocation&, Text relative_path, Bytes data) {
    return commands::file_ops::write_binary_file(relative_path, data);
}

// Gives an error text when the question itself fails, so false means that the check worked and
// found nothing.
utils::Result<bool> file_exists(Invocation&, Text relative_path) {
    return commands::file_ops::file_exists(relative_path);
}

// Files and folders have separate delete commands; the page has to choose the one that fits.
utils::Result<void> delete_file(Invocation&, Text relative_path) {
    return commands::file_ops::delete_file(relative_path);
}

utils::Result<void> create_dir(Invocation&, Text relative_path) { return commands::file_ops::create_dir(relative_path); }

utils::Result<void> delete_dir(Invocation&, Text relative_path) { return commands::file_ops::delete_dir(relative_path); }

utils::Result<std::vector<std::string>> list_dir(Invocation&, Text relative_path) {
    return commands::file_ops::list_dir(relative_path);
}

// Answers a path as text for the same kind of relative path the other file commands take.
utils::Result<std::string> get_full_path(Invocation&, Text relative_path) {
    return commands::file_ops::get_full_path(relative_path);
}

utils::Result<std::string> get_app_root(Invocation&) { return commands::file_ops::get_app_root(); }

// Removal names the entry by its word alone, while adding takes a whole entry record. The
// dictionary commands all work on the shared services.
utils::Result<void> remove_dictionary_entry(Invocation& call, Text word) {
    return commands::dictionary::remove_dictionary_entry(call.context.services, word);
}

utils::Result<void> add_dictionary_entry(Invocation& call, dictionary::config::DictionaryEntry entry) {
    return commands::dictionary::add_dictionary_entry(call.context.services, entry);
}

// Takes the complete dictionary in one call, as get_user_dictionary gives it, where the two
// commands above change a single entry.
utils::Result<void> save_user_dictionary(Invocation& call, dictionary::config::UserDictionary dictionary) {
    return commands::dictionary::save_user_dictionary(call.context.services, dictionary);
}

utils::Result<dictionary::config::UserDictionary> get_user_dictionary(Invocation& call) {
    return commands::dictionary::get_user_dictionary(call.context.services);
}

// The registered tracker state, or the dispatcher's text for a missing one.
template <class State>
utils::Result<State*> registered(const std::shared_ptr<State>& state, std::string_view name) {
    // The name is used only for the message, for example "state not registered: PerformanceState".
    // The pointer given on success is borrowed: the context's shared pointer keeps the state
    // alive.
    if (!state) return utils::fail(fmt::format("state not registered: {}", name));
    return state.get();
}

// Runs body on the state, or gives the error without calling it when none is registered. Reply
// must be named by the caller; State and F are deduced. For a void Reply whatever body returns is
// dropped and success is given; otherwise its return value converts to the result, be it a plain
// Reply or a result of its own.
template <class Reply, class State, class F>
utils::Result<Reply> with_state(const std::shared_ptr<State>& state, std::string_view name, F body) {
    auto found = registered(state, name);
    if (!found) return std::move(found).take_error();
    if constexpr (std::is_void_v<Reply>) {
        body(**found);
        return {};
    } else {
        return body(**found);
    }
}

namespace perf = commands::performance;

// The function itself serves as the body, because it needs the state and nothing else. Where a
// request is needed too, the bodies below wrap it in a lambda.
utils::Result<performance::LlmPerformanceDatabase> get_llm_performance_stats(Invocation& call) {
    return with_state<performance::LlmPerformanceDatabase>(call.context.llm_performance, "LlmPerformanceState",
                                                           perf::get_llm_performance_stats);
}

// The lambda captures the request by reference; with_state calls it before returning, so the
// request is still there.
utils::Result<perf::EstimateLlmTimeResponse> estimate_llm_time(Invocation& call, perf::EstimateLlmTimeRequest request) {
    return with_state<perf::EstimateLlmTimeResponse>(
        call.context.llm_performance, "LlmPerformanceState",
        [&](perf::LlmPerformanceState& state) { return perf::estimate_llm_time(state, request); });
}

// With a void Reply the page gets null once the record is made, and an error only when no state is
// registered or something throws.
utils::Result<void> record_llm_performance(Invocation& call, perf::RecordLlmPerformanceRequest request) {
    return with_state<void>(call.context.llm_performance, "LlmPerformanceState",
                            [&](perf::LlmPerformanceState& state) { perf::record_llm_performance(state, request); });
}

// Needs the performance state as well as the services, so the command fails outright while the
// state is missing, even though its answer is the model's response. The prompt may be left out.
utils::Result<llm::provider::LlmResponse> llm_process_text_for_scene(Invocation& call, Text scene_id, Text text,
                                                                     OptText prompt) {
    return with_state<llm::provider::LlmResponse>(
        call.context.llm_performance, "LlmPerformanceState", [&](perf::LlmPerformanceState& state) {
            return commands::llm::llm_process_text_for_scene(call.context.services, state, scene_id, text, prompt);
        });
}

utils::Result<llm::provider::LlmResponse> llm_process_text_for_scene_with_progress(Invocation& call, Text scene_id,
                                                                                   Text text, OptText prompt) {
    return with_state<llm::provider::LlmResponse>(
        call.context.llm_performance, "LlmPerformanceState", [&](perf::LlmPerformanceState& state) {
            // Built inside the lambda, so nothing is set up when the state is missing. It carries
            // the event sink and the task pool; the rest of the call is the same as in the variant
            // without progress.
            const commands::llm::ProgressCall progress{.events = call.context.events, .tasks = call.context.tasks};
            return commands::llm::llm_process_text_for_scene_with_progress(call.context.services, state, progress,
                                                                           scene_id, text, prompt);
        });
}

using commands::llm::ModelNames;

// Gets the function that finds the data folder, not the folder: the lookup happens when it is
// called, and its failure can become this command's error. The cached variant below receives the
// same function but no services.
utils::Result<ModelNames> refresh_provider_models(Invocation& call, Text provider_id) {
    return commands::llm::refresh_provider_models(call.context.services, call.context.app_data_dir, provider_id);
}

utils::Result<ModelNames> get_cached_provider_models(Invocation& call, Text provider_id) {
    return commands::llm::get_cached_provider_models(call.context.app_data_dir, provider_id);
}

// Address and key come from the page and no services are handed in, so settings that have not been
// saved yet can be tried out. The key is optional, for providers that need none.
utils::Result<commands::llm::LlmHealthResponse> check_provider_connection(Invocation&, Text provider_id,
                                                                          Text base_url, OptText api_key) {
    return commands::llm::check_provider_connection(provider_id, base_url, api_key);
}

// Takes the same three arguments as the connection check and likewise works without the saved
// settings; refresh_provider_models is the one that is given the services.
utils::Result<ModelNames> fetch_provider_models(Invocation&, Text provider_id, Text base_url, OptText api_key) {
    return commands::llm::fetch_provider_models(provider_id, base_url, api_key);
}

utils::Result<ModelNames> llm_list_models(Invocation& call) {
    return commands::llm::llm_list_models(call.context.services);
}

// Gives the health record without a result around it, so trouble has to be told inside the record.
// check_provider_connection gives the same record but can also fail.
commands::llm::LlmHealthResponse llm_health_check(Invocation& call) {
    return commands::llm::llm_health_check(call.context.services);
}

utils::Result<void> delete_provider_config(Invocation& call, Text provider_id) {
    return commands::llm::delete_provider_config(call.context.services, provider_id);
}

// Answers with a provider record instead of null, so the page can show what the save gave back
// rather than what it sent. The id is a separate argument beside the record.
utils::Result<llm::config::LlmProviderInstance> save_provider_config(Invocation& call, Text provider_id,
                                                                     llm::config::LlmProviderInstance instance) {
    return commands::llm::save_provider_config(call.context.services, provider_id, instance);
}

utils::Result<std::vector<commands::llm::ProviderWithConfig>> get_provider_list(Invocation& call) {
    return commands::llm::get_provider_list(call.context.services);
}

// Like the provider and profile saves, this answers with the record that the save gives back.
utils::Result<llm::config::UserPromptPresets> save_llm_prompt_presets(Invocation& call,
                                                                      llm::config::UserPromptPresets presets) {
    return commands::llm::save_llm_prompt_presets(call.context.services, presets);
}

// An empty optional is a successful answer and differs from an error: the read worked but gave no
// presets.
utils::Result<std::optional<llm::config::UserPromptPresets>> get_llm_prompt_presets(Invocation& call) {
    return commands::llm::get_llm_prompt_presets(call.context.services);
}

utils::Result<llm::config::LlmProfile> save_llm_profile(Invocation& call, llm::config::LlmProfile profile) {
    return commands::llm::save_llm_profile(call.context.services, profile);
}

// Looked up by scene id, and a scene without a profile can be answered as empty rather than as an
// error.
utils::Result<std::optional<llm::config::LlmProfile>> get_llm_profile(Invocation& call, Text scene_id) {
    return commands::llm::get_llm_profile(call.context.services, scene_id);
}

// Takes its input as one request record and does not ask for the performance state, so it works
// even while none is registered, unlike the scene and file variants.
utils::Result<llm::provider::LlmResponse> llm_process_text(Invocation& call, commands::llm::LlmProcessRequest request) {
    return commands::llm::llm_process_text(call.context.services, request);
}

// The prompt is required here, while the two scene variants accept a call without one.
utils::Result<llm::provider::LlmResponse> llm_process_file_text(Invocation& call, Text text, Text prompt) {
    return with_state<llm::provider::LlmResponse>(
        call.context.llm_performance, "LlmPerformanceState", [&](perf::LlmPerformanceState& state) {
            return commands::llm::llm_process_file_text(call.context.services, state, text, prompt);
        });
}

// The transcription statistics live in a state of their own. It is registered apart from the
// language model's state, so one group of commands can work while the other fails.
utils::Result<performance::PerformanceDatabase> get_performance_stats(Invocation& call) {
    return with_state<performance::PerformanceDatabase>(call.context.performance, "PerformanceState",
                                                        perf::get_performance_stats);
}

utils::Result<perf::EstimateTimeResponse> estimate_transcribe_time(Invocation& call, perf::EstimateTimeRequest request) {
    return with_state<perf::EstimateTimeResponse>(
        call.context.performance, "PerformanceState",
        [&](perf::PerformanceState& state) { return perf::estimate_transcribe_time(state, request); });
}

utils::Result<void> record_performance(Invocation& call, perf::RecordPerformanceRequest request) {
    return with_state<void>(call.context.performance, "PerformanceState",
                            [&](perf::PerformanceState& state) { perf::record_performance(state, request); });
}

// Runs as a pool task and so is given the main thread for the menu work. The state goes as a raw
// pointer borrowed from the context, and the scenes arrive as a list of records.
utils::Result<void> update_tray_menu(Invocation& call, std::vector<commands::tray::Scene> scenes) {
    return commands::tray::update_tray_menu(call.context.state.get(), call.context.main_thread, scenes);
}

// The hot keys pointer is null where the system has none and is passed on untested; the commands
// that use it must cope with that. The members are filled by position.
commands::shortcuts::ShortcutDeps shortcut_deps(Invocation& call) {
    return {call.context.hotkeys, call.context.state, call.context.events};
}

// Answers a free JSON value, which needs no record type here. Shortcut and scene are both texts,
// in the order of the row's keys.
utils::Result<json::Value> register_shortcut(Invocation& call, Text shortcut, Text scene_id) {
    return commands::shortcuts::register_shortcut(shortcut_deps(call), shortcut, scene_id);
}

utils::Result<void> unregister_shortcut(Invocation& call, Text shortcut) {
    return commands::shortcuts::unregister_shortcut(shortcut_deps(call), shortcut);
}

utils::Result<void> unregister_all_shortcuts(Invocation& call) {
    return commands::shortcuts::unregister_all_shortcuts(shortcut_deps(call));
}

// Uses the state alone and not the hot keys, so the list can be given even where the system has no
// global hot keys.
std::vector<std::string> get_registered_shortcuts(Invocation& call) {
    return commands::shortcuts::get_registered_shortcuts(call.context.state);
}

// The Esc key has its own pair of commands without arguments, so the page does not name the key or
// a scene for it.
utils::Result<void> register_esc_cancel(Invocation& call) {
    return commands::shortcuts::register_esc_cancel(shortcut_deps(call));
}

utils::Result<void> unregister_esc_cancel(Invocation& call) {
    return commands::shortcuts::unregister_esc_cancel(shortcut_deps(call));
}

// A plain record: reading the settings has no error path, while tiloma_set_settings below can
// fail.
commands::tiloma_settings::TilomaSettings tiloma_get_settings(Invocation&) {
    return commands::tiloma_settings::tiloma_get_settings();
}

std::string tiloma_get_default_api_base(Invocation&) { return commands::tiloma_settings::tiloma_get_default_api_base(); }

// The fields may be missing, and when present they can be any JSON value; nothing is checked at
// this level. They are moved on, as the body owns them.
utils::Result<void> tiloma_event(Invocation&, Text kind, std::optional<json::Value> fields) {
    return commands::tiloma_events::tiloma_event(kind, std::move(fields));
}

// This body already runs on the pool; the closure lets it start further tasks of its own. It
// refers to the pool only, so it does not depend on this call still being open.
utils::Result<commands::tiloma_events::MetricsReport> tiloma_metrics(Invocation& call) {
    return commands::tiloma_events::tiloma_metrics(
        [&tasks = call.context.tasks](std::function<void()> task) { tasks.spawn(std::move(task)); });
}

// Takes any JSON value as the event, and the argument is required, unlike the optional fields of
// tiloma_event.
utils::Result<void> tiloma_log(Invocation&, json::Value event) { return commands::tiloma::tiloma_log(event); }

// The recording arrives as bytes and the answer is a text, or an error when it cannot be saved.
utils::Result<std::string> tiloma_save_wav(Invocation&, Bytes data) { return commands::tiloma::tiloma_save_wav(data); }

utils::Result<json::Value> tiloma_auth_start(Invocation&, Text email) {
    return commands::tiloma_cloud::tiloma_auth_start(email);
}

// The second step of signing in. Unlike tiloma_auth_start it is given the services and the event
// sink. Email and code are both texts, so their keys must keep this order.
utils::Result<commands::tiloma_cloud::AuthStatus> tiloma_auth_verify(Invocation& call, Text email, Text code) {
    return commands::tiloma_cloud::tiloma_auth_verify(call.context.services, call.context.events, email, code);
}

std::string tiloma_desktop_login_url(Invocation&) { return commands::tiloma_cloud::tiloma_desktop_login_url(); }

// Sync and without an error path, where tiloma_me below is async and can fail; both give the same
// status record.
commands::tiloma_cloud::AuthStatus tiloma_auth_status(Invocation&) {
    return commands::tiloma_cloud::tiloma_auth_status();
}

utils::Result<commands::tiloma_cloud::AuthStatus> tiloma_me(Invocation&) { return commands::tiloma_cloud::tiloma_me(); }

// Like the verification, it is handed the services and the events, so signing out can change
// shared state and tell the windows.
utils::Result<void> tiloma_logout(Invocation& call) {
    return commands::tiloma_cloud::tiloma_logout(call.context.services, call.context.events);
}

utils::Result<commands::tiloma_cloud::SyncSummary> tiloma_sync_now(Invocation& call) {
    return commands::tiloma_cloud::tiloma_sync_now(call.context.services, call.context.events);
}

// Answers with a settings record, not null, so the page can take over what the call gives back. It
// is handed the events but not the services.
utils::Result<commands::tiloma_settings::TilomaSettings> tiloma_set_settings(
    Invocation& call, commands::tiloma_settings::TilomaSettings settings) {
    return commands::tiloma_settings::tiloma_set_settings(call.context.events, std::move(settings));
}

namespace memory = commands::tiloma_memory;

// Both filters are optional and independent; a missing one is passed on as empty and not as an
// empty text.
utils::Result<std::vector<memory::MemoryItem>> tiloma_memory_list(Invocation&, OptText kind, OptText query) {
    return memory::tiloma_memory_list(kind, query);
}

// Kind and text are both required texts and must keep the order of the row's keys; only the note
// may be missing. The item is answered as it was added, so the page learns it without asking for
// the list.
utils::Result<memory::MemoryItem> tiloma_memory_add(Invocation& call, Text kind, Text text, OptText note) {
    return memory::tiloma_memory_add(call.context.services, call.context.events, kind, text, note);
}

// The id says which item and the patch what to change; the two are separate arguments, so the
// patch need not carry the id.
utils::Result<memory::MemoryItem> tiloma_memory_update(Invocation& call, Text id, memory::MemoryPatch patch) {
    return memory::tiloma_memory_update(call.context.services, call.context.events, id, patch);
}

utils::Result<void> tiloma_memory_delete(Invocation& call, Text id) {
    return memory::tiloma_memory_delete(call.context.services, call.context.events, id);
}

// Success may come with a text or without one, and neither is an error. tiloma_learn below takes
// the same pair of words but goes to another function and answers a bool.
utils::Result<OptText> tiloma_learn_term(Invocation& call, Text wrong, Text right) {
    return memory::tiloma_learn_term(call.context.services, call.context.events, wrong, right);
}

utils::Result<bool> tiloma_learn(Invocation& call, Text wrong, Text right) {
    return commands::tiloma::tiloma_learn(call.context.services, call.context.events, wrong, right);
}

utils::Result<std::vector<std::string>> tiloma_candidates(Invocation& call, commands::tiloma::CandidateRequest request) {
    return commands::tiloma::tiloma_candidates(call.context.services, request);
}

namespace inplace = commands::tiloma_inplace;

// Points into the context, which outlives the calls, so the handle may be kept past the answer.
// All pointers taken by address are set; desktop may be null. app_root is left empty here. The
// initialisers have to follow the member order of Handle.
inplace::Handle inplace_handle(Invocation& call) {
    auto& context = call.context;
    return {.state = context.state,
            .services = &context.services,
            .events = &context.events,
            .windows = &context.windows,
            .desktop = context.desktop_input,
            .main_thread = &context.main_thread,
            .tasks = &context.tasks,
            .app_root = {}};
}

// The braces fill the pick record by position: original, value, kind, rank, shown, latency. The
// row's keys follow the same order, so a new member has to be added in both places. The last four
// may be missing; rank is signed, shown and the latency are not.
utils::Result<void> tiloma_pick_apply(Invocation& call, Text original, Text value, OptText kind,
                                      std::optional<std::int32_t> rank, std::optional<std::uint32_t> shown,
                                      std::optional<std::uint64_t> latency_ms) {
    return inplace::tiloma_pick_apply(inplace_handle(call), {std::move(original), std::move(value), std::move(kind), rank,
                                                             shown, latency_ms});
}

// Closing always counts as done: the page gets null whether or not a pick was open, unless
// something throws.
utils::Result<void> tiloma_pick_close(Invocation& call) {
    inplace::tiloma_pick_close(inplace_handle(call));
    return {};
}

// Takes nothing from the call, so the pick is held by the correction code itself. An empty
// optional means that there is none at present.
std::optional<inplace::PickPayload> tiloma_get_pick(Invocation&) { return inplace::tiloma_get_pick(); }

namespace review = commands::tiloma;

// The payload type comes from the review code, but the work is done by the in-place code; only the
// record is shared between them.
utils::Result<void> tiloma_deliver(Invocation& call, review::ReviewPayload payload) {
    return inplace::tiloma_deliver(inplace_handle(call), payload);
}

utils::Result<void> tiloma_show_review(Invocation& call, review::ReviewPayload payload) {
    return review::tiloma_show_review(inplace_handle(call), payload);
}

// Commit is given the text to use and can fail; cancel below takes nothing and is answered null.
utils::Result<void> tiloma_commit(Invocation& call, Text text) { return review::tiloma_commit(inplace_handle(call), text); }

utils::Result<void> tiloma_cancel(Invocation& call) {
    review::tiloma_cancel(inplace_handle(call));
    return {};
}

// The counterpart of tiloma_get_pick for the review: no error path, and an empty optional when
// there is nothing to show.
std::optional<review::ReviewPayload> tiloma_get_review(Invocation&) { return review::tiloma_get_review(); }

}  // namespace bodies

// ---- Records of commands whose bodies are not built yet ----

constexpr Kind sync = Kind::sync;
// The kind decides the thread. A sync command holds up the main thread until its body returns and
// keeps the order of the calls; an async one gets a task of its own and may overtake or overlap
// others. Moving a row from one kind to the other also changes the sync count checked below.
constexpr Kind async = Kind::async;
using rows::later;
using rows::wired;
namespace b = bodies;

// One row per command: public name, kind, area, then the argument keys in the order of the body's
// parameters. A wrong number of keys stops the build, but swapped keys do not. The row order is
// free, as lookups go through the sorted index. One body may serve several rows, as get_full_stats
// does for rebuild_stats.
constexpr CommandEntry kTable[] = {
    wired<&b::register_shortcut>("register_shortcut", async, "shortcuts", "shortcut", "sceneId"),
    wired<&b::unregister_shortcut>("unregister_shortcut", async, "shortcuts", "shortcut"),
    wired<&b::unregister_all_shortcuts>("unregister_all_shortcuts", async, "shortcuts"),
    wired<&b::get_registered_shortcuts>("get_registered_shortcuts", async, "shortcuts"),
    wired<&b::simulate_input>("simulate_input", async, "text insertion", "text"),
    wired<&b::check_accessibility_permission>("check_accessibility_permission", sync, "permissions"),
    wired<&b::request_accessibility_permission>("request_accessibility_permission", sync, "permissions"),
    wired<&b::reset_input_monitoring_permission>("reset_input_monitoring_permission", sync, "permissions"),
    wired<&b::check_signature_changed>("check_signature_changed", sync, "permissions"),
    wired<&b::load_config>("load_config", sync, "settings"),
    wired<&b::save_config>("save_config", sync, "settings", "config"),
    wired<&b::get_model_storage_path>("get_model_storage_path", sync, "settings"),
    wired<&b::config_exists>("config_exists", sync, "settings"),
    wired<&b::show_window>("show_window", async, "windows"),
    wired<&b::hide_window>("hide_window", async, "windows"),
    wired<&b::set_window_visible>("set_window_visible", async, "windows", "visible"),
    wired<&b::show_float_panel>("show_float_panel", async, "float panel", "state"),
    wired<&b::hide_float_panel>("hide_float_panel", async, "float panel", "reason"),
    wired<&b::set_float_panel_height>("set_float_panel_height", async, "float panel", "expanded", "previewHeight"),
    wired<&b::save_float_panel_position>("save_float_panel_position", sync, "float panel"),
    wired<&b::reset_float_panel_position>("reset_float_panel_position", sync, "float panel"),
    wired<&b::update_tray_menu>("update_tray_menu", async, "tray", "scenes"),
    wired<&b::enable_autostart>("enable_autostart", async, "start at login"),
    wired<&b::disable_autostart>("disable_autostart", async, "start at login"),
    wired<&b::is_autostart_enabled>("is_autostart_enabled", async, "start at login"),
    wired<&b::start_vad_recording>("start_vad_recording", async, "recording", "sceneId"),
    wired<&b::stop_vad_recording>("stop_vad_recording", async, "recording"),
    wired<&b::cancel_recording>("cancel_recording", async, "recording"),
    wired<&b::set_streaming_mode>("set_streaming_mode", async, "recording", "enabled"),
    wired<&b::preinit_audio_capture>("preinit_audio_capture", async, "recording"),
    wired<&b::register_esc_cancel>("register_esc_cancel", async, "shortcuts"),
    wired<&b::unregister_esc_cancel>("unregister_esc_cancel", async, "shortcuts"),
    wired<&b::get_preview_text>("get_preview_text", async, "preview text"),
    wired<&b::clear_preview_text>("clear_preview_text", async, "preview text"),
    wired<&b::update_preview_text>("update_preview_text", async, "preview text", "text"),
    wired<&b::append_preview_text>("append_preview_text", async, "preview text", "text"),
    wired<&b::get_float_panel_position>("get_float_panel_position", async, "float panel"),
    wired<&b::load_history>("load_history", sync, "history"),
    wired<&b::load_history_paged>("load_history_paged", sync, "history", "page", "pageSize"),
    wired<&b::get_history_count>("get_history_count", sync, "history"),
    wired<&b::save_history>("save_history", sync, "history", "history"),
    wired<&b::get_archive_stats>("get_archive_stats", sync, "history"),
    wired<&b::get_full_stats>("get_full_stats", sync, "history"),
    wired<&b::add_history_record>("add_history_record", sync, "history", "content", "duration", "wordCount",
                                  "timestamp", "rawContent"),
    wired<&b::delete_history_record>("delete_history_record", sync, "history", "id"),
    wired<&b::clear_history>("clear_history", sync, "history"),
    wired<&b::get_full_stats>("rebuild_stats", sync, "history"),
    wired<&b::download_model_with_source>("download_model_with_source", async, "downloads", "modelId", "sources",
                                          "preferredSource", "preferChina"),
    wired<&b::download_model_from_url>("download_model_from_url", async, "downloads", "modelId", "url", "backend"),
    wired<&b::get_model_storage_path_cmd>("get_model_storage_path_cmd", sync, "models", "modelId", "backend"),
    wired<&b::check_model_exists_cmd>("check_model_exists_cmd", sync, "models", "modelId", "backend"),
    wired<&b::invalidate_asr_models_cache>("invalidate_asr_models_cache", sync, "models"),
    wired<&b::cancel_model_download>("cancel_model_download", sync, "downloads", "modelId"),
    wired<&b::get_downloading_model_ids>("get_downloading_model_ids", sync, "downloads"),
    wired<&b::open_model_folder>("open_model_folder", async, "models", "modelId"),
    wired<&b::read_text_file>("read_text_file", sync, "files", "relativePath"),
    wired<&b::write_text_file>("write_text_file", sync, "files", "relativePath", "content"),
    wired<&b::read_binary_file>("read_binary_file", sync, "files", "relativePath"),
    wired<&b::write_binary_file>("write_binary_file", sync, "files", "relativePath", "data"),
    wired<&b::file_exists>("file_exists", sync, "files", "relativePath"),
    wired<&b::delete_file>("delete_file", sync, "files", "relativePath"),
    wired<&b::create_dir>("create_dir", sync, "files", "relativePath"),
    wired<&b::delete_dir>("delete_dir", sync, "files", "relativePath"),
    wired<&b::list_dir>("list_dir", sync, "files", "relativePath"),
    wired<&b::get_full_path>("get_full_path", sync, "files", "relativePath"),
    wired<&b::get_app_root>("get_app_root", sync, "files"),
    wired<&b::load_file_transcription_history>("load_file_transcription_history", sync, "file transcription"),
    wired<&b::save_file_transcription>("save_file_transcription", sync, "file transcription", "record"),
    wired<&b::delete_file_transcription>("delete_file_transcription", sync, "file transcription", "id"),
    wired<&b::clear_file_transcription_history>("clear_file_transcription_history", sync, "file transcription"),
    wired<&b::cancel_download_v2>("cancel_download_v2", sync, "updates"),
    wired<&b::download_and_install_update_v2>("download_and_install_update_v2", async, "updates", "url", "signature"),
    wired<&b::check_for_updates_v2>("check_for_updates_v2", async, "updates", "language"),
    wired<&b::exit_app>("exit_app", sync, "updates"),
    wired<&b::increment_remind_count>("increment_remind_count", sync, "updates"),
    wired<&b::reset_remind_count>("reset_remind_count", sync, "updates"),
    wired<&b::get_update_state>("get_update_state", sync, "updates"),
    wired<&b::get_app_version>("get_app_version", sync, "updates"),
    wired<&b::tiloma_sync_now>("tiloma_sync_now", async, "cloud account"),
    wired<&b::tiloma_desktop_login_url>("tiloma_desktop_login_url", sync, "cloud account"),
    wired<&b::tiloma_logout>("tiloma_logout", async, "cloud account"),
    wired<&b::tiloma_me>("tiloma_me", async, "cloud account"),
    wired<&b::tiloma_auth_verify>("tiloma_auth_verify", async, "cloud account", "email", "code"),
    wired<&b::tiloma_auth_start>("tiloma_auth_start", async, "cloud account", "email"),
    wired<&b::tiloma_auth_status>("tiloma_auth_status", sync, "cloud account"),
    wired<&b::tiloma_learn_term>("tiloma_learn_term", sync, "memory", "wrong", "right"),
    wired<&b::tiloma_memory_add>("tiloma_memory_add", sync, "memory", "kind", "text", "note"),
    wired<&b::tiloma_memory_delete>("tiloma_memory_delete", sync, "memory", "id"),
    wired<&b::tiloma_memory_update>("tiloma_memory_update", sync, "memory", "id", "patch"),
    wired<&b::tiloma_memory_list>("tiloma_memory_list", sync, "memory", "kind", "query"),
    wired<&b::tiloma_metrics>("tiloma_metrics", async, "cloud account"),
    wired<&b::tiloma_event>("tiloma_event", sync, "cloud account", "kind", "fields"),
    wired<&b::tiloma_set_settings>("tiloma_set_settings", sync, "cloud account", "settings"),
    wired<&b::tiloma_get_settings>("tiloma_get_settings", sync, "cloud account"),
    wired<&b::tiloma_get_default_api_base>("tiloma_get_default_api_base", sync, "cloud account"),
    wired<&b::tiloma_pick_close>("tiloma_pick_close", sync, "correction"),
    wired<&b::tiloma_pick_apply>("tiloma_pick_apply", async, "correction", "original", "value", "kind", "rank", "shown",
                                 "latencyMs"),
    wired<&b::tiloma_get_pick>("tiloma_get_pick", sync, "correction"),
    wired<&b::tiloma_deliver>("tiloma_deliver", async, "correction", "payload"),
    wired<&b::tiloma_log>("tiloma_log", sync, "correction", "event"),
    wired<&b::tiloma_learn>("tiloma_learn", sync, "correction", "wrong", "right"),
    wired<&b::tiloma_save_wav>("tiloma_save_wav", sync, "correction", "data"),
    wired<&b::tiloma_candidates>("tiloma_candidates", async, "correction", "request"),
    wired<&b::tiloma_cancel>("tiloma_cancel", async, "correction"),
    wired<&b::tiloma_commit>("tiloma_commit", async, "correction", "text"),
    wired<&b::tiloma_get_review>("tiloma_get_review", sync, "correction"),
    wired<&b::tiloma_show_review>("tiloma_show_review", async, "correction", "payload"),
    wired<&b::remove_dictionary_entry>("remove_dictionary_entry", sync, "dictionary", "word"),
    wired<&b::add_dictionary_entry>("add_dictionary_entry", sync, "dictionary", "entry"),
    wired<&b::save_user_dictionary>("save_user_dictionary", sync, "dictionary", "dictionary"),
    wired<&b::get_user_dictionary>("get_user_dictionary", sync, "dictionary"),
    wired<&b::log_from_frontend>("log_from_frontend", sync, "logs", "level", "message"),
    wired<&b::set_log_level>("set_log_level", sync, "logs", "level"),
    wired<&b::get_log_level>("get_log_level", sync, "logs"),
    wired<&b::open_models_dir>("open_models_dir", sync, "logs"),
    wired<&b::get_models_dir_path>("get_models_dir_path", sync, "logs"),
    wired<&b::open_log_dir>("open_log_dir", sync, "logs"),
    wired<&b::get_log_dir_path>("get_log_dir_path", sync, "logs"),
    wired<&b::get_llm_performance_stats>("get_llm_performance_stats", sync, "statistics"),
    wired<&b::estimate_llm_time>("estimate_llm_time", sync, "statistics", "request"),
    wired<&b::record_llm_performance>("record_llm_performance", sync, "statistics", "request"),
    wired<&b::get_performance_stats>("get_performance_stats", sync, "statistics"),
    wired<&b::estimate_transcribe_time>("estimate_transcribe_time", sync, "statistics", "request"),
    wired<&b::record_performance>("record_performance", sync, "statistics", "request"),
    wired<&b::refresh_provider_models>("refresh_provider_models", async, "language models", "providerId"),
    wired<&b::get_cached_provider_models>("get_cached_provider_models", async, "language models", "providerId"),
    wired<&b::check_provider_connection>("check_provider_connection", async, "language models", "providerId",
                                         "baseUrl", "apiKey"),
    wired<&b::fetch_provider_models>("fetch_provider_models", async, "language models", "providerId", "baseUrl",
                                     "apiKey"),
    wired<&b::delete_provider_config>("delete_provider_config", sync, "language models", "providerId"),
    wired<&b::save_provider_config>("save_provider_config", sync, "language models", "providerId", "instance"),
    wired<&b::get_provider_list>("get_provider_list", sync, "language models"),
    wired<&b::save_llm_prompt_presets>("save_llm_prompt_presets", sync, "language models", "presets"),
    wired<&b::get_llm_prompt_presets>("get_llm_prompt_presets", sync, "language models"),
    wired<&b::save_llm_profile>("save_llm_profile", sync, "language models", "profile"),
    wired<&b::get_llm_profile>("get_llm_profile", sync, "language models", "sceneId"),
    wired<&b::llm_process_text_for_scene_with_progress>("llm_process_text_for_scene_with_progress", async,
                                                        "language models", "sceneId", "text", "prompt"),
    wired<&b::llm_process_file_text>("llm_process_file_text", async, "language models", "text", "prompt"),
    wired<&b::llm_process_text_for_scene>("llm_process_text_for_scene", async, "language models", "sceneId", "text",
                                          "prompt"),
    wired<&b::llm_process_text>("llm_process_text", async, "language models", "request"),
    wired<&b::llm_list_models>("llm_list_models", async, "language models"),
    wired<&b::llm_health_check>("llm_health_check", async, "language models"),
    wired<&b::remove_custom_asr_model_dir>("remove_custom_asr_model_dir", async, "models", "path"),
    wired<&b::add_custom_asr_model_dir>("add_custom_asr_model_dir", async, "models", "path"),
    wired<&b::get_custom_asr_model_dirs>("get_custom_asr_model_dirs", async, "models"),
    wired<&b::get_asr_model_list>("get_asr_model_list", async, "models"),
    wired<&b::scan_asr_models>("scan_asr_models", async, "models"),
    wired<&b::is_model_loaded>("is_model_loaded", async, "models", "modelId"),
    wired<&b::switch_asr_model>("switch_asr_model", async, "models", "oldModelId", "newModelId"),
    wired<&b::unload_model>("unload_model", async, "models", "modelId"),
    wired<&b::load_model_by_id>("load_model_by_id", async, "models", "modelId", "skipMemoryCheck"),
    wired<&b::get_audio_duration>("get_audio_duration", sync, "recognition", "audioPath"),
    wired<&b::cleanup_all_resources>("cleanup_all_resources", sync, "recognition"),
    wired<&b::transcribe_audio_streaming>("transcribe_audio_streaming", async, "recognition", "request"),
    wired<&b::transcribe_audio>("transcribe_audio", async, "recognition", "request"),
};

constexpr std::size_t kCount = std::size(kTable);
// Fixed totals, so a row that is added or lost by accident stops the build. One more sync command
// means 155 here and 90 below; one more async command changes only this number.
static_assert(kCount == 154);
static_assert(std::count_if(std::begin(kTable), std::end(kTable), [](const CommandEntry& e) {
                  return e.kind == Kind::sync;
              }) == 89);

// Every name is 8 to 40 bytes long; any other length is no command.
constexpr std::size_t kShortestName = 8;
// Both limits are reached: "exit_app" has 8 bytes and "llm_process_text_for_scene_with_progress"
// has 40. A name outside them needs the limit changed first.
constexpr std::size_t kLongestName = 40;

// Table positions in ascending name order.
constexpr auto kByName = [] {
    // One byte per position is enough for up to 256 rows; with 154 the largest is 153. Past 256
    // the cast below would wrap and point to wrong rows.
    std::array<std::uint8_t, kCount> order{};
    for (std::size_t i = 0; i < kCount; ++i) order[i] = static_cast<std::uint8_t>(i);
    // Sorts positions and leaves the table as it is. The comparison must be the one find_command
    // searches with. Names compare byte by byte and a prefix comes first, so "load_history" stands
    // before "load_history_paged".
    std::sort(order.begin(), order.end(), [](std::uint8_t a, std::uint8_t b) { return kTable[a].name < kTable[b].name; });
    return order;
}();

static_assert([] {
    for (std::size_t i = 0; i < kCount; ++i) {
        const std::string_view name = kTable[kByName[i]].name;
        if (name.size() < kShortestName || name.size() > kLongestName) return false;
        // In sorted order equal names are neighbours, so comparing each with the one before it
        // finds every duplicate.
        if (i > 0 && kTable[kByName[i - 1]].name == name) return false;
    }
    return true;
}(), "names unique and 8 to 40 bytes long");

}  // namespace

// The rows in table order, not sorted. The table is static, so the span stays valid for the whole
// run.
std::span<const CommandEntry> commands() { return kTable; }

const CommandEntry* find_command(std::string_view name) {
    // Turns away names that cannot match before any text is compared; the compile-time check above
    // makes sure that no real command is lost by it.
    if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
    // Finds the first name that is not less than the wanted one, in at most 8 comparisons for 154
    // rows.
    const auto found = std::lower_bound(kByName.begin(), kByName.end(), name,
                                        [](std::uint8_t index, std::string_view key) { return kTable[index].name < key; });
    // That first name need not be equal: "exit_apps" lands on "fetch_provider_models" and is
    // refused here. The end is tested first, because a name after the last one, such as
    // "zzzzzzzz", leaves nothing to look at.
    if (found == kByName.end() || kTable[*found].name != name) return nullptr;
    return &kTable[*found];
}

}  // namespace dispatcher
