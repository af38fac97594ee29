#!/usr/bin/env python3
"""Prints the Kong log the load scripts post (bench/kong_load.sh,
bench/record_floor.sh): a JSON POST with 1 KiB request and response bodies."""
import json

print(json.dumps({"request": {"uri": "/api/v1/orders?expand=items", "method": "POST",
  "headers": {"host": "shop.example", "user-agent": "wrk", "content-type": "application/json"},
  "body": "x" * 1024},
  "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": "y" * 1024},
  "client_ip": "203.0.113.7", "latencies": {"request": 3}, "started_at": 1700000000000}))
