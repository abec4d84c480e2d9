"""A plain-Python model of the live run, for differential tests.

It makes the same host calls as `Tovrek_Columns_Strategy` with the interpreter's
own arithmetic, reaching the host, the clock and the column mapping through the
globals of `module` (the strategy module itself), so that the two can be run
on the same scripted host and compared call by call.
"""

import os

DEFAULT_SENDER = "reports@tovrek-columns.invalid"


def reference_run(
    module,
    casino,
    table,
    currency,
    base_unit,
    initial_balance,
    goal,
    max_loss,
    number,
    to_addr,
    version,
    liveStats,
):
    g = vars(module)
    start = g["time"].time()
    initial_balance = round(initial_balance, 2)
    balance = initial_balance
    last_balance = initial_balance
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)
    max_dozen = g["Rondavo"].max_bets(casino, table)[5]
    bet_amount = round(2 * base_unit, 2)
    check = True
    spin = 1
    just_start = True
    spins = []
    balances = []
    mute_called = False
    message_told = False

    while g["Rondavo"].is_light(casino, table):
        if not mute_called:
            g["Rondavo"].mute(casino, table)
            mute_called = True
        if not message_told:
            g["Rondavo"].speak_message()
            g["time"].sleep(7)
            g["Rondavo"].speak_message()
            message_told = True

    if liveStats:
        live_graph = g["Live_Graph"].LiveGraph(
            "Live Stats", "Tovrek Columns", "assets/Rondavo_logo.ico", initial_balance
        )
        live_graph.update_graph("Tovrek Columns", [0], [initial_balance], 0)
        live_graph.keep_alive()

    while (
        balance >= (initial_balance - max_loss) + round(bet_amount / 2, 2)
        and balance < initial_balance + goal
        and round(bet_amount / 2, 2) <= max_dozen
    ):
        unit_counts_dict = g["Rondavo"].find_best_combination(
            casino, table, currency, round(bet_amount / 2, 2), version
        )
        if g["Rondavo"].can_I_bet(casino, table):
            spins.append(spin - 1)
            balances.append(balance)
            if not just_start and liveStats:
                live_graph.update_graph("Tovrek Columns", spins, balances, round(bet_amount, 2))
                live_graph.keep_alive()
            if check:
                pair = g["get_corresponding_columns"](casino, table)
                n, m = (1, 2) if pair is None else pair
                winning_numbers = [n + k for k in range(0, 36, 3)] + [
                    m + k for k in range(0, 36, 3)
                ]
                check = False
            for column in (n, m):
                for v, c in unit_counts_dict.items():
                    g["Rondavo"].click_at_base_unit(
                        casino, table, currency, v, balance, initial_balance, version
                    )
                    for _ in range(c):
                        g["Rondavo"].click_on_column(casino, table, column)
                        g["time"].sleep(0.01)
        balance = round(balance - round(bet_amount, 2), 2)
        g["time"].sleep(1)
        just_start = False
        if g["Rondavo"].bet_time_closed(casino, table) and g["Rondavo"].can_I_bet(casino, table):
            spin = spin + 1
            result = g["Rondavo"].result_check(casino, table, 1)
            if not check:
                if result in winning_numbers:
                    balance = round(balance + 3 * round(bet_amount / 2, 2), 2)
                    if balance >= round(last_balance, 2):
                        last_balance = round(balance, 2)
                        bet_amount = round(2 * base_unit, 2)
                else:
                    bet_amount = round(bet_amount + 2 * base_unit, 2)
                if not result == 0:
                    p = result % 3
                    if p == 0:
                        p = 3
                    if p != n and p != m:
                        m = n
                        n = p
                    winning_numbers = [n + k for k in range(0, 36, 3)] + [
                        m + k for k in range(0, 36, 3)
                    ]

    spins.append(spin - 1)
    balances.append(balance)
    if liveStats:
        live_graph.update_graph("Tovrek Columns", spins, balances, 0)
        live_graph.keep_alive()

    if balance >= initial_balance + goal:
        outcome = "Won"
    elif (
        balance < (initial_balance - max_loss) + round(bet_amount, 2) and balance != initial_balance
    ):
        outcome = "Lost"
    elif round(bet_amount / 2, 2) > max_dozen:
        outcome = "Table Limit"
    else:
        outcome = "Tied"
    end = g["time"].time()
    total_time = g["Rondavo"].format_time(int(end - start))
    formatted_date = g["datetime"].now().strftime("%d/%m/%Y")
    g["Rondavo"].save_balance(spins)
    g["Rondavo"].save_balance(balances)
    g["Rondavo"].save_data(
        [
            formatted_date,
            casino,
            "Tovrek Columns",
            base_unit,
            initial_balance,
            goal,
            balance,
            outcome,
            total_time,
        ]
    )
    sender = os.environ.get("TOVREK_COLUMNS_SENDER") or DEFAULT_SENDER
    g["Rondavo"].send_email(
        casino,
        table,
        to_addr,
        outcome,
        currency,
        base_unit,
        initial_balance,
        balance,
        goal,
        total_time,
        "Tovrek Columns",
        from_addr=sender,
    )
    if liveStats:
        live_graph.run()
    return None
