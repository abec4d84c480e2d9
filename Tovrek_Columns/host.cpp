// host.cpp - the host interface: module global, then operation, at each call.
#include "host.hpp"

#include "globals.hpp"
#include "names.hpp"

namespace tovrek::host {

namespace {

using pyext::Name;

// The host modules (module globals), their operations and the window's methods.
namespace name {
// Host modules are named here by the module global that holds them; rebinding that global
// redirects the next call, since no wrapper below keeps the module or a callable.
const Name Rondavo("Rondavo"), Live_Graph("Live_Graph");
// These constants share their spelling with the wrapper functions below, so the wrappers must
// write `name::`; the bare word would mean the C++ function instead.
const Name result_check("result_check"), max_bets("max_bets"), is_light("is_light"), mute("mute"),
    speak_message("speak_message"), find_best_combination("find_best_combination"),
    can_I_bet("can_I_bet"), click_at_base_unit("click_at_base_unit"),
    click_on_column("click_on_column"), bet_time_closed("bet_time_closed"),
    get_base_units("get_base_units"), format_time("format_time"), save_balance("save_balance"),
    save_data("save_data"), send_email("send_email"), from_addr("from_addr");
// `LiveGraph` is looked up on the `Live_Graph` module, the other three on the window object it
// returns.
const Name LiveGraph("LiveGraph"), update_graph("update_graph"), keep_alive("keep_alive"),
    run("run");
}  // namespace name

// Rondavo.<operation>(args...), both looked up now.
template <class... Args>
Ref rondavo(PyObject *module, PyObject *operation, Args... args) {
    // Arguments reach the host in exactly the order given here. All are `PyObject *`, so two
    // swapped ones still compile.
    return pyext::call_global_attribute(module, name::Rondavo, operation, args...);
}

}  // namespace

// Position 1 is the result the live run scores; the column scan asks for 1 to 13.
Ref result_check(PyObject *module, PyObject *casino, PyObject *table, PyObject *position) {
    return rondavo(module, name::result_check, casino, table, position);
}
Ref max_bets(PyObject *module, PyObject *casino, PyObject *table) {
    return rondavo(module, name::max_bets, casino, table);
}
Ref is_light(PyObject *module, PyObject *casino, PyObject *table) {
    return rondavo(module, name::is_light, casino, table);
}
Ref mute(PyObject *module, PyObject *casino, PyObject *table) {
    return rondavo(module, name::mute, casino, table);
}
Ref speak_message(PyObject *module) { return rondavo(module, name::speak_message); }
// The live run walks the result's `items()` as (value, count) pairs, and each count goes to
// `range`.
Ref find_best_combination(PyObject *module, PyObject *casino, PyObject *table, PyObject *currency,
                          PyObject *stake, PyObject *version) {
    return rondavo(module, name::find_best_combination, casino, table, currency, stake, version);
}
// Asked twice in a live pass: before placing, and again once `bet_time_closed` holds, before the
// result is read.
Ref can_I_bet(PyObject *module, PyObject *casino, PyObject *table) {
    return rondavo(module, name::can_I_bet, casino, table);
}
Ref click_at_base_unit(PyObject *module, PyObject *casino, PyObject *table, PyObject *currency,
                       PyObject *chip, PyObject *balance, PyObject *initial_balance,
                       PyObject *version) {
    return rondavo(module, name::click_at_base_unit, casino, table, currency, chip, balance,
                   initial_balance, version);
}
// One call is one click: a count of 3 in the combination makes three calls for each column.
Ref click_on_column(PyObject *module, PyObject *casino, PyObject *table, PyObject *column) {
    return rondavo(module, name::click_on_column, casino, table, column);
}
Ref bet_time_closed(PyObject *module, PyObject *casino, PyObject *table) {
    return rondavo(module, name::bet_time_closed, casino, table);
}
Ref get_base_units(PyObject *module, PyObject *casino, PyObject *table, PyObject *currency) {
    return rondavo(module, name::get_base_units, casino, table, currency);
}

Ref format_time(PyObject *module, PyObject *seconds) {
    return rondavo(module, name::format_time, seconds);
}
Ref save_balance(PyObject *module, PyObject *points) {
    return rondavo(module, name::save_balance, points);
}
Ref save_data(PyObject *module, PyObject *record) {
    return rondavo(module, name::save_data, record);
}
// The array reference fixes the length at compile time: a report of 10 or 12 values does not
// compile.
Ref send_email(PyObject *module, PyObject *const (&report)[11], PyObject *sender) {
    Ref host_module = pyext::load_global(module, name::Rondavo);
    Ref callable = pyext::getattr(host_module.get(), name::send_email);
    // Slot 0 stays free, slots 1 to 11 take the report and slot 12 the sender, because vectorcall
    // expects keyword values straight after the positional ones.
    PyObject *argv[13] = {nullptr};
    for (int i = 0; i < 11; ++i) argv[i + 1] = report[i];
    argv[12] = sender;
    Ref keywords = Ref::steal(PyTuple_Pack(1, name::from_addr.get()));
    // The count of 11 leaves out the keyword argument, which `keywords` accounts for. The offset
    // flag lets the callee overwrite `argv[0]` for the duration of the call, for instance to
    // prepend `self` without copying, so the pointer must start at `argv + 1`.
    return pyext::vectorcall(callable.get(), argv + 1, 11 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                             keywords.get());
}

Ref new_live_graph(PyObject *module, PyObject *title, PyObject *strategy_name, PyObject *icon_path,
                   PyObject *starting_balance) {
    return pyext::call_global_attribute(module, name::Live_Graph, name::LiveGraph, title,
                                        strategy_name, icon_path, starting_balance);
}
// Both lists are passed on uncopied; after the opening point, the live run hands over the same two
// lists it keeps appending to.
Ref update_graph(PyObject *live_graph, PyObject *strategy_name, PyObject *spins, PyObject *balances,
                 PyObject *stake) {
    return pyext::call_method(live_graph, name::update_graph, strategy_name, spins, balances,
                              stake);
}
Ref keep_alive(PyObject *live_graph) { return pyext::call_method(live_graph, name::keep_alive); }
// The live run calls this last, after the report.
Ref run(PyObject *live_graph) { return pyext::call_method(live_graph, name::run); }

}  // namespace tovrek::host
