/*
 * Binds the project's prefix tables to the engine's log writer and installs the result on
 * contexts. Installed contexts hold the mask's address, not a copy, so one change to
 * log_topic_mask reaches them all.
 */
#include "definitions.h"

#include <iterator>

u16 log_topic_mask = 0xFFFF;

namespace {

constexpr LogPrefix level_prefixes[] = {
    {LOG_ERROR, "[Error] "},
    {LOG_WARNING, "[Warning] "},
    {0, "[Info] "},
};

// Rows ascend by bit, from 0x1 to 0x1000; TOPIC_TEST (0x800) has none.
constexpr LogPrefix topic_prefixes[] = {
    {TOPIC_FONT, "[Font] "},         {TOPIC_RENDERER, "[Renderer] "},
    {TOPIC_SHADER, "[Shader] "},     {TOPIC_NETWORK, "[Network] "},
    {TOPIC_UI, "[UI] "},             {TOPIC_CONTENT, "[Content] "},
    {TOPIC_DATABASE, "[Database] "}, {TOPIC_TASKS, "[Tasks] "},
    {TOPIC_PERF, "[Perf] "},         {TOPIC_ITEMS, "[Items] "},
    {TOPIC_BUILD, "[Build] "},       {TOPIC_PATHFINDING, "[Pathfinding] "},
};

constexpr LogTables project_tables{level_prefixes, std::size(level_prefixes), topic_prefixes,
                                   std::size(topic_prefixes)};

}  // namespace

void install_project_logger(Context& ctx) {
    // This also undoes a narrowed mask for contexts installed earlier.
    log_topic_mask = 0xFFFF;
    install_project_logger_context(ctx);
}

void install_project_logger_context(Context& ctx) {
    ctx.verbosity = VERBOSITY_VERY_VERBOSE;
    ctx.logger = project_logger;
    ctx.logger_data = &log_topic_mask;
}

// data must point to a u16, since the cast checks nothing.
void project_logger(std::string_view message, void* data, u32 flags, u32 bits) {
    log_write_message(project_tables, message, static_cast<const u16*>(data), flags, bits);
}
