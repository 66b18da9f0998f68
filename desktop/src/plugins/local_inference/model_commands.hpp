// The model-file rows of the "local-inference" table: show, choose and forget a role's model, and the
// tag-model download with its cancel.
#pragma once

#include "plugins/adapter.hpp"

namespace desktop::local_inference::model_commands {

plugins::Body read_get_model_path(Invocation& inv, ArgReader& args);
plugins::Body read_set_model_path(Invocation& inv, ArgReader& args);
plugins::Body read_remove_model(Invocation& inv, ArgReader& args);
plugins::Body read_download_model(Invocation& inv, ArgReader& args);
plugins::Body read_cancel_model_download(Invocation& inv, ArgReader& args);

}  // namespace desktop::local_inference::model_commands
