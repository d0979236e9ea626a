package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"net"
	"time"
)

// runHandshake accepts connections one after another, reads one Auth frame from each, reports
// it on standard output as a JSON line, and answers with an AuthResp frame.
func runHandshake(args []string) error {
	fs := flag.NewFlagSet("handshake", flag.ContinueOnError)
	listen := fs.String("listen", "127.0.0.1:0", "address")
	variant := fs.String("variant", "plain", "AuthResp shape")
	uuid := fs.String("uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "server UUID")
	if err := fs.Parse(args); err != nil {
		return err
	}
	ln, err := listenAndAnnounce(*listen)
	if err != nil {
		return err
	}
	for {
		conn, err := ln.Accept()
		if err != nil {
			return err
		}
		go func(c net.Conn) {
			defer c.Close()
			payload, err := readFrame(c)
			if err != nil {
				fmt.Printf("error %v\n", err)
				return
			}
			var auth Auth
			if err := json.Unmarshal(payload, &auth); err != nil {
				fmt.Printf("error %v\n", err)
				return
			}
			line, _ := json.Marshal(auth)
			fmt.Printf("auth %s raw %s\n", line, payload)
			resp, err := authRespJSON(*variant, time.Now(), ParseUUID(*uuid))
			if err != nil {
				fmt.Printf("error %v\n", err)
				return
			}
			writeFrame(c, resp)
			// Keep the connection open until the client closes it.
			buf := make([]byte, 1)
			c.Read(buf)
		}(conn)
	}
}
