// exact_reference.cpp - a plain long-double solve of the whole-cent chain, for
// the tests and the benchmark to hold the exact odds to. Written apart from
// the module's solvers: one cell at a time, every sum compensated.
//
// solve(top, lows, threads) takes the grid of the run's balances relative to
// the start (m in base units): peaks at 0 <= m < top, the goal at m >= top,
// and lows[j] the lowest m that may stake 2 (j + 1) units (len(lows) = levels
// + 1, the last bounding the level before it). The start is a float balance.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

namespace {

using Real = long double;
// Two columns cover 24 of the 37 numbers; the other 13, zero included, lose.
const Real win = Real(24) / Real(37), lose = Real(13) / Real(37);

// Neumaier summation: `error` gathers the low-order part each addition drops. The branch takes the
// larger operand first, and its test is enough because the values added here are never negative.
struct Sum {
    Real sum = 0, error = 0;
    void add(Real x) {
        const Real t = sum + x;
        error += (sum >= x || sum <= -x) ? (sum - t) + x : (x - t) + sum;
        sum = t;
    }
    Real value() const { return sum + error; }
};

// What one departure from a peak yields on average, up to the first return to that same peak, a
// rise above it, or an ending. `escape` is the chance of not returning.
struct Stretch {
    Real spins = 0, staked_units = 0, escape = 0;
    std::vector<Real> rises;            // by rise above the peak
    std::map<long long, Real> endings;  // by final m
};

// Follows the expected visits by depth d below the peak k, one stake level at a time. At stake 2h
// a win lifts the balance by h and keeps the stake, while a loss drops it by 2h and moves on to
// the next level.
void walk(long long k, const std::vector<long long> &lows, Stretch &out) {
    const std::size_t levels = lows.size() - 1;
    // Depths kept are capped at k - lows[j + 1], so this size suffices as long as no later low is
    // below lows[0].
    const long long deepest = k - lows[0] + 2 * static_cast<long long>(levels) + 4;
    std::vector<Real> cells(static_cast<std::size_t>(deepest) + 1, 0), next(cells.size(), 0);
    std::map<long long, Sum> endings;
    std::vector<Sum> rises(levels + 2);
    Sum spins, staked, escape;
    // Level 0: the peak.
    spins.add(1);
    staked.add(2);
    rises[1].add(win);
    long long high = 0;
    if (levels >= 1 && 2 <= k - lows[1]) {
        cells[2] = lose;
        high = 2;
    } else {
        endings[k - 2].add(lose);
    }
    // No level is played past the last low, so that low must be one that no losing balance can
    // still reach.
    for (std::size_t j = 1; j < levels && high >= 1; ++j) {
        const long long h = static_cast<long long>(j) + 1, limit = k - lows[j + 1];
        Sum level;
        long long next_high = 0;
        // Deepest first: a win comes from d + h at the same stake, so that cell must already hold
        // its full visits.
        for (long long d = high; d >= 1; --d) {
            Real v = cells[d];
            if (d + h <= high) v += win * cells[d + h];
            cells[d] = v;
            if (v == 0) continue;
            level.add(v);
            // A win from d < h passes the peak: depth 1 at h = 4 gives a rise of 3. At d == h it
            // lands on the peak exactly and is left out here, which is what makes `escape` less
            // than 1.
            if (d < h) rises[h - d].add(win * v);
            const long long x = d + 2 * h;
            if (x <= limit) {
                // Plain assignment is enough, as only one d leads to each x.
                next[x] = lose * v;
                next_high = std::max(next_high, x);
            } else {
                endings[k - x].add(lose * v);
            }
        }
        spins.add(level.value());
        staked.add(Real(2 * h) * level.value());
        // Cleared before the swap, so that `next` starts the following level all zero.
        std::fill(cells.begin(), cells.begin() + high + 1, Real(0));
        cells.swap(next);
        high = next_high;
    }
    out.spins = spins.value();
    out.staked_units = staked.value();
    for (const Sum &rise : rises) {
        out.rises.push_back(rise.value());
        escape.add(rise.value());
    }
    for (const auto &ending : endings) {
        out.endings[ending.first] = ending.second.value();
        escape.add(ending.second.value());
    }
    out.escape = escape.value();
}

PyObject *solve(PyObject *, PyObject *args) {
    long long top;
    PyObject *lows_object;
    int threads;
    if (!PyArg_ParseTuple(args, "LOi", &top, &lows_object, &threads)) return nullptr;
    std::vector<long long> lows;
    PyObject *sequence = PySequence_Fast(lows_object, "lows must be a sequence");
    if (sequence == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
        // A failed conversion returns -1, also a valid low, so the error indicator is checked
        // after the loop.
        lows.push_back(PyLong_AsLongLong(PySequence_Fast_GET_ITEM(sequence, i)));
    }
    Py_DECREF(sequence);
    if (PyErr_Occurred()) return nullptr;
    if (lows.size() < 2 || top < 1 || threads < 1) {
        PyErr_SetString(PyExc_ValueError, "top >= 1, two lows or more, threads >= 1");
        return nullptr;
    }

    std::vector<Stretch> stretches(static_cast<std::size_t>(top));
    Py_BEGIN_ALLOW_THREADS std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Each worker writes only its own stretches and touches no Python object, so neither a
        // lock nor the GIL is needed. Striding shares out the higher peaks, whose arrays are
        // longer.
        workers.emplace_back([&, t] {
            for (long long k = t; k < top; k += threads) walk(k, lows, stretches[k]);
        });
    }
    for (std::thread &worker : workers) worker.join();
    Py_END_ALLOW_THREADS

        std::vector<Sum>
            inflow(static_cast<std::size_t>(top));
    inflow[0].add(1);
    std::map<long long, Sum> endings;
    Sum spins, staked_units;
    // Rises only go upwards, so inflow[k] is complete when k is reached.
    for (long long k = 0; k < top; ++k) {
        const Stretch &stretch = stretches[k];
        // Returns to the peak repeat the stretch, a geometric series. If a second straight loss
        // ends the run, escape is 24/37 + (13/37)^2 = 1057/1369, or about 1.295 stretches per
        // arrival.
        const Real visits = inflow[k].value() / stretch.escape;
        spins.add(visits * stretch.spins);
        staked_units.add(visits * stretch.staked_units);
        for (std::size_t rise = 1; rise < stretch.rises.size(); ++rise) {
            if (stretch.rises[rise] == 0) continue;
            const long long m = k + static_cast<long long>(rise);
            (m < top ? inflow[m] : endings[m]).add(visits * stretch.rises[rise]);
        }
        for (const auto &ending : stretch.endings)
            endings[ending.first].add(visits * ending.second);
    }
    Sum goal, mass;
    PyObject *ends = PyList_New(0);
    if (ends == nullptr) return nullptr;
    for (const auto &ending : endings) {
        const Real chance = ending.second.value();
        mass.add(chance);
        if (ending.first >= top) goal.add(chance);
        PyObject *pair = Py_BuildValue("(Ld)", ending.first, static_cast<double>(chance));
        if (pair == nullptr || PyList_Append(ends, pair) < 0) {
            Py_XDECREF(pair);
            Py_DECREF(ends);
            return nullptr;
        }
        // The list holds its own reference to the pair.
        Py_DECREF(pair);
    }
    // `N` hands the reference to `ends` over to the dict, so it isn't released here.
    return Py_BuildValue("{s:d,s:d,s:d,s:d,s:N}", "goal_probability",
                         static_cast<double>(goal.value()), "expected_spins",
                         static_cast<double>(spins.value()), "expected_staked_units",
                         static_cast<double>(staked_units.value()), "mass_error",
                         static_cast<double>(mass.value() - 1), "ends", ends);
}

PyMethodDef methods[] = {
    {"solve", solve, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT,
                          "_exact_reference",
                          nullptr,
                          -1,
                          methods,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__exact_reference(void) { return PyModule_Create(&definition); }
