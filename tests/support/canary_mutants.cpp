// The canary family's mutants: a small canary2 model with every optional key
// the reader knows and a decoder planted to read one word.
#include "support/canary_fixture.h"
#include "support/engine_mutants.h"
#include "support/gguf_writer.h"

namespace test_support {

MutantTarget canary_target() {
    CanaryShape shape;
    shape.prompt_format = "canary2";
    shape.single_sp = true;
    GgufWriter w;
    add_canary_keys(w, shape);
    // Optional keys, so that their readers get damaged input too.
    w.set_string("stt.variant", "canary-test");
    w.set_strings("general.languages", {"en", "de", "fr"});
    w.set_strings("stt.translation.pairs", {"en>de", "de>en"});
    w.set_string("stt.frontend.pad_mode", "constant");
    w.set_i32("stt.canary.special.nospeech_id", 0);
    // The prompt is 10 tokens long: position 9 predicts "the".
    add_canary_tensors(w, shape, 3, canary_planted_fill(shape, {{9, 16}}));
    return gguf_model_target("canary model", w.bytes());
}

}  // namespace test_support
