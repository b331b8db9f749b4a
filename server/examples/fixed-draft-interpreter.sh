#!/bin/sh
# An example interpretation program for korvel-server's --voice-interpreter.
# It understands nothing: it shows the contract a real interpreter keeps.
#
# Input, on standard input: one JSON object with "request_id", "time_zone",
# "captured_at" (or null), and either "text" (typed or dictated text) or
# "audio_path" (a private copy of the recording, removed by the server once
# this program has ended).
# Output, on standard output: one JSON object, the draft the app receives.
# The environment holds only PATH, LANG, TMPDIR (a private folder, removed
# afterwards) and what the operator names with --voice-env. Anything this
# program starts is ended with it once the request is over.
# Exit 0 on success; any other status, no answer or an answer that is not a
# JSON object makes the server refuse the request without charging for it.
#
# This one answers a task due tomorrow at 09:00 UTC for text, and a
# reminder at that time for a recording.
set -eu

request=$(cat)
tomorrow=$(date -u -d 'tomorrow 09:00' '+%Y-%m-%dT%H:%M:%S.000Z')

case "$request" in
*'"audio_path":'*)
  printf '{"draft":{"title":"%s","intent":"create_reminder","reminder_at":"%s","needs_clarification":false}}\n' \
    'تذكير من التسجيل' "$tomorrow"
  ;;
*)
  printf '{"draft":{"title":"%s","intent":"create_task","due_at":"%s","needs_clarification":false}}\n' \
    'مهمة من النص' "$tomorrow"
  ;;
esac
