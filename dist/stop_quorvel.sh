#!/bin/sh
# Run by "Quorvel 3" (power return) in the site directory: stops the
# concentrator service, which ends a pending autonomy wait.
exec systemctl stop quorvel-concentrator.service
