// host.hpp - every call into the host modules Rondavo and Live_Graph.
//
// Each call looks the module global up by name, then the operation on it, at
// the moment of the call, and passes positional arguments only (the report
// sender goes by keyword). Nothing else in the module names a host operation.
#pragma once

#include "ref.hpp"

namespace tovrek::host {

using pyext::Ref;

// Table driver (Rondavo).
Ref result_check(PyObject *module, PyObject *casino, PyObject *table, PyObject *position);
Ref max_bets(PyObject *module, PyObject *casino, PyObject *table);
Ref is_light(PyObject *module, PyObject *casino, PyObject *table);
Ref mute(PyObject *module, PyObject *casino, PyObject *table);
Ref speak_message(PyObject *module);
Ref find_best_combination(PyObject *module, PyObject *casino, PyObject *table, PyObject *currency,
                          PyObject *stake, PyObject *version);
Ref can_I_bet(PyObject *module, PyObject *casino, PyObject *table);
Ref click_at_base_unit(PyObject *module, PyObject *casino, PyObject *table, PyObject *currency,
                       PyObject *chip, PyObject *balance, PyObject *initial_balance,
                       PyObject *version);
Ref click_on_column(PyObject *module, PyObject *casino, PyObject *table, PyObject *column);
Ref bet_time_closed(PyObject *module, PyObject *casino, PyObject *table);
Ref get_base_units(PyObject *module, PyObject *casino, PyObject *table, PyObject *currency);

// Records and report (Rondavo).
Ref format_time(PyObject *module, PyObject *seconds);
Ref save_balance(PyObject *module, PyObject *points);
Ref save_data(PyObject *module, PyObject *record);
// `report` holds the 11 positional arguments of the report e-mail.
Ref send_email(PyObject *module, PyObject *const (&report)[11], PyObject *from_addr);

// Live statistics window (Live_Graph.LiveGraph and its methods).
Ref new_live_graph(PyObject *module, PyObject *title, PyObject *strategy_name, PyObject *icon_path,
                   PyObject *starting_balance);
Ref update_graph(PyObject *live_graph, PyObject *strategy_name, PyObject *spins, PyObject *balances,
                 PyObject *stake);
Ref keep_alive(PyObject *live_graph);
Ref run(PyObject *live_graph);

}  // namespace tovrek::host
