# The real orbrandd from the install: no user manager is reachable (the run's own runtime
# folder), so the login item fails and the app starts bin/orbrandd beside itself, which serves.

export ORBRAND_VAULT=memory ORBRAND_LOGIN_PATH=off

start_app
user wait "Welcome to Orbrand" 120 || fail "the connected page did not show"
shot connected
grep -q "login item: " "$work/app.log" || fail "the login item did not say why the daemon is not managed"
grep -q "orbrandd .* listening on $ORBRAND_HOME/run/orbrandd.sock" "$ORBRAND_HOME/logs/orbrandd.log" ||
  fail "orbrandd beside the app is not serving"
# The unit was linked and enabled in the run's own configuration, for a manager to find later.
[ -L "$XDG_CONFIG_HOME/systemd/user/no.orbrand.orbrandd.service" ] || fail "the unit was not linked"

quit_app
