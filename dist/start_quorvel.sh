#!/bin/sh
# Run by "Quorvel 3" (power return) after SHUTDOWN is deleted.
exec systemctl start quorvel-concentrator.service
