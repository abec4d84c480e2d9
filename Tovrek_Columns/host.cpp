// host.cpp - the host interface: module global, then operation, at each call.
#include "host.hpp"

#include "globals.hpp"

namespace tovrek::host {

namespace {

// Interned names, created on first use and kept for the process.
struct Names {
    PyObject *Rondavo = pyext::interned("Rondavo");
    PyObject *Live_Graph = pyext::interned("Live_Graph");
    PyObject *LiveGraph = pyext::interned("LiveGraph");
    PyObject *result_check = pyext::interned("result_check");
    PyObject *max_bets = pyext::interned("max_bets");
    PyObject *is_light = pyext::interned("is_light");
    PyObject *mute = pyext::interned("mute");
    PyObject *speak_message = pyext::interned("speak_message");
    PyObject *find_best_combination = pyext::interned("find_best_combination");
    PyObject *can_I_bet = pyext::interned("can_I_bet");
    PyObject *click_at_base_unit = pyext::interned("click_at_base_unit");
    PyObject *click_on_column = pyext::interned("click_on_column");
    PyObject *bet_time_closed = pyext::interned("bet_time_closed");
    PyObject *get_base_units = pyext::interned("get_base_units");
    PyObject *format_time = pyext::interned("format_time");
    PyObject *save_balance = pyext::interned("save_balance");
    PyObject *save_data = pyext::interned("save_data");
    PyObject *send_email = pyext::interned("send_email");
    PyObject *from_addr = pyext::interned("from_addr");
    PyObject *update_graph = pyext::interned("update_graph");
    PyObject *keep_alive = pyext::interned("keep_alive");
    PyObject *run = pyext::interned("run");
};

const Names &names() {
    static const Names instance;  // first use is under the interpreter lock
    return instance;
}

// Rondavo.<operation>(args...), both looked up now.
template <class... Args>
Ref rondavo(PyObject *module, PyObject *operation, Args... args) {
    Ref host_module = pyext::load_global(module, names().Rondavo);
    Ref callable = pyext::getattr(host_module.get(), operation);
    return pyext::call(callable.get(), args...);
}

template <class... Args>
Ref method(PyObject *object, PyObject *name, Args... args) {
    Ref callable = pyext::getattr(object, name);
    return pyext::call(callable.get(), args...);
}

}  // namespace

Ref result_check(PyObject *module, PyObject *casino, PyObject *table, PyObject *position) {
    return rondavo(module, names().result_check, casino, table, position);
}
Ref max_bets(PyObject *module, PyObject *casino, PyObject *table) {
    return rondavo(module, names().max_bets, casino, table);
}
Ref is_light(PyObject *module, PyObject *casino, PyObject *table) {
    return rondavo(module, names().is_light, casino, table);
}
Ref mute(PyObject *module, PyObject *casino, PyObject *table) {
    return rondavo(module, names().mute, casino, table);
}
Ref speak_message(PyObject *module) { return rondavo(module, names().speak_message); }
Ref find_best_combination(PyObject *module, PyObject *casino, PyObject *table, PyObject *currency,
                          PyObject *stake, PyObject *version) {
    return rondavo(module, names().find_best_combination, casino, table, currency, stake, version);
}
Ref can_I_bet(PyObject *module, PyObject *casino, PyObject *table) {
    return rondavo(module, names().can_I_bet, casino, table);
}
Ref click_at_base_unit(PyObject *module, PyObject *casino, PyObject *table, PyObject *currency,
                       PyObject *chip, PyObject *balance, PyObject *initial_balance, PyObject *version) {
    return rondavo(module, names().click_at_base_unit, casino, table, currency, chip, balance,
                   initial_balance, version);
}
Ref click_on_column(PyObject *module, PyObject *casino, PyObject *table, PyObject *column) {
    return rondavo(module, names().click_on_column, casino, table, column);
}
Ref bet_time_closed(PyObject *module, PyObject *casino, PyObject *table) {
    return rondavo(module, names().bet_time_closed, casino, table);
}
Ref get_base_units(PyObject *module, PyObject *casino, PyObject *table, PyObject *currency) {
    return rondavo(module, names().get_base_units, casino, table, currency);
}

Ref format_time(PyObject *module, PyObject *seconds) {
    return rondavo(module, names().format_time, seconds);
}
Ref save_balance(PyObject *module, PyObject *points) {
    return rondavo(module, names().save_balance, points);
}
Ref save_data(PyObject *module, PyObject *record) {
    return rondavo(module, names().save_data, record);
}
Ref send_email(PyObject *module, PyObject *const (&report)[11], PyObject *from_addr) {
    Ref host_module = pyext::load_global(module, names().Rondavo);
    Ref callable = pyext::getattr(host_module.get(), names().send_email);
    PyObject *argv[13] = {nullptr};
    for (int i = 0; i < 11; ++i) argv[i + 1] = report[i];
    argv[12] = from_addr;
    Ref keywords = Ref::steal(PyTuple_Pack(1, names().from_addr));
    return Ref::steal(PyObject_Vectorcall(callable.get(), argv + 1,
                                          11 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.get()));
}

Ref new_live_graph(PyObject *module, PyObject *title, PyObject *strategy_name, PyObject *icon_path,
                   PyObject *starting_balance) {
    Ref graph_module = pyext::load_global(module, names().Live_Graph);
    Ref window_class = pyext::getattr(graph_module.get(), names().LiveGraph);
    return pyext::call(window_class.get(), title, strategy_name, icon_path, starting_balance);
}
Ref update_graph(PyObject *live_graph, PyObject *strategy_name, PyObject *spins, PyObject *balances,
                 PyObject *stake) {
    return method(live_graph, names().update_graph, strategy_name, spins, balances, stake);
}
Ref keep_alive(PyObject *live_graph) { return method(live_graph, names().keep_alive); }
Ref run(PyObject *live_graph) { return method(live_graph, names().run); }

}  // namespace tovrek::host
